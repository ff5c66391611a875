// How the work grows with the size of the input: reading 10,000 rules against 1,000 and preparing
// the jobs of a list of 10,000 against 1,000 (both must stay linear), and the time and peak memory of the two largest things a run builds: the
// 65,535 jobs of a 1-65535 range on a page of single ports, and a batched script filled for 64
// jobs.
//
// Peak memory is measured in a child forked before anything large was built here, so that the
// child cannot reuse memory this process freed earlier: its ru_maxrss after the work, less its
// ru_maxrss at the start.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "bench/bench_support.h"
#include "lib/internal/paths.h"
#include "support/files.h"

namespace {

using namespace tovubench;

constexpr const char *kRuleFile = tovu::paths::kRuleConf;
constexpr int kRuleRounds = 15;
constexpr int kBatchJobs = 64;

std::string RuleCopy(int count) { return "/var/tmp/rules-" + std::to_string(count) + ".conf"; }

void WriteRules(int count) {
    std::string text;
    for (int k = 0; k < count; ++k) {
        std::string n = std::to_string(k);
        text += "[rule" + n + "]\nenabled=1\nr_ip=192.168.1.1\ns_ip=192.168.2." + std::to_string(k % 250 + 1) +
                "\ns_port=" + std::to_string(1000 + k % 60000) + "\nr_port=" + std::to_string(1000 + k % 60000) +
                "\nprotocol name=tcp\ncomment=rule " + n + "\n";
    }
    tovutest::WriteFile(RuleCopy(count), text);
}

// The rule file as a new file, so that nothing parsed from an earlier one can be reused.
void InstallRules(int count) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories("/etc/portforward", ec);
    fs::copy_file(RuleCopy(count), std::string(kRuleFile) + ".new", fs::copy_options::overwrite_existing, ec);
    fs::rename(std::string(kRuleFile) + ".new", kRuleFile, ec);
    if (ec) { std::abort(); }
}

int CountNodes(const HashNode *node) {
    int n = 0;
    for (; node != nullptr; node = node->pNext) { ++n; }
    return n;
}

// Reads the installed rules; false when not all count came back.
bool ReadRules(int count) {
    HashNode *rules = TOVUPFRuleGet();
    bool ok = CountNodes(rules) == count;
    TOVUPFConfFree(rules);
    return ok;
}

struct RangeCase {
    HashNode *desc = Node("PF port page", {{"support port", "single"}});
    HashNode *rule = Node("1", {{"enabled", "1"}, {"s_port", "1-65535"}, {"r_port", "1-65535"},
                                {"r_ip", "192.168.1.1"}, {"protocol name", "tcp"}});
    ~RangeCase() {
        TOVUPFConfFree(rule);
        TOVUPFConfFree(desc);
    }
    // Translates the range; false unless it became 65,535 jobs.
    bool Run() const {
        HashNode *jobs = nullptr;
        bool ok = TOVUPFRuleToJobList(desc, rule, &jobs) == 0 && CountNodes(jobs) == 65535;
        TOVUPFConfFree(jobs);
        return ok;
    }
};

// What the runner does for each job of a list before sending anything: the job's section is
// expanded and pruned in place (for a page of one rule per request it has no counters), then
// filled for the job. The cost per job must not grow with the length of the list.
struct PrepareCase {
    HashNode *gateway = Node("192.168.1.1", {{"conn_type", "http"}, {"conn_port", "80"}});
    HashNode *desc = nullptr;
    HashNode *jobs = nullptr;
    int count;
    explicit PrepareCase(int jobCount) : count(jobCount) {
        TOVUPFHashNodeAppend(&desc, Node("router", {{"default user", "admin"}, {"default pass", "pw"}}));
        TOVUPFHashNodeAppend(&desc, Node("PF port page", {{"support port", "single"}, {"rule id start", "1"},
                                                          {"tcp", "TCP"}, {"udp", "UDP"}, {"tcp_udp", "BOTH"}}));
        std::string range = "1-" + std::to_string(count);
        HashNode *rule = Node("1", {{"enabled", "1"}, {"s_port", range}, {"r_port", range}, {"s_ip", "10.0.0.5"},
                                    {"r_ip", "192.168.1.1"}, {"protocol name", "tcp"}});
        TOVUPFRuleToJobList(desc, rule, &jobs);
        TOVUPFConfFree(rule);
    }
    ~PrepareCase() {
        TOVUPFConfFree(jobs);
        TOVUPFConfFree(desc);
        TOVUPFConfFree(gateway);
    }
    // False unless every job of the list was filled.
    bool Run() const {
        PSZLIST lines = TLIBCSzListAlloc(16);
        if (lines == nullptr) { return false; }
        TLIBCSzListRemoveAll(lines);
        TLIBCSzListPush(&lines, "http://${router_ip}:80/fw_port_set.cgi?id=${rule_id}&ext=${rport}&int=${sport}"
                                "&host=${src_ip}&proto=${proto}&on=1");
        int index = 1;
        for (const HashNode *job = jobs; job != nullptr; job = job->pNext, ++index) {
            TOVUPFExpandScript(&lines, job, index, desc);
            TOVUPFRemoveReduant(&lines, job, index, gateway, desc);
            char *out = nullptr;
            if (TOVUPFCGIReplaceVarByUrl(TLIBCSzListGet(lines, 0), &out, job, index, gateway, desc) != 0 ||
                out == nullptr) {
                break;
            }
            std::free(out);
        }
        TLIBCSzListFree(lines);
        return index == count + 1;
    }
};

// A page that takes every rule in one request: seven fields per entry, one entry per job.
struct BatchCase {
    HashNode *gateway = Node("192.168.1.1", {{"conn_type", "http"}, {"conn_port", "80"}});
    HashNode *desc = nullptr;
    HashNode *jobs = nullptr;
    BatchCase() {
        TOVUPFHashNodeAppend(&desc, Node("router", {{"default user", "admin"}, {"default pass", "pw"}}));
        TOVUPFHashNodeAppend(&desc, Node("PF port page", {{"support port", "single"}, {"add type", "all"},
                                                          {"tcp", "1"}, {"udp", "2"}, {"tcp_udp", "3"}}));
        for (int k = 0; k < kBatchJobs; ++k) {
            std::string port = std::to_string(2000 + k);
            TOVUPFHashNodeAppend(&jobs, Node("PF add port", {{"enabled", "1"}, {"s_ip", "10.0.0.5"},
                                                             {"s_port", port}, {"r_port", port},
                                                             {"protocol name", k % 2 ? "tcp" : "udp"},
                                                             {"comment", "rule " + port}}));
        }
    }
    ~BatchCase() {
        TOVUPFConfFree(jobs);
        TOVUPFConfFree(desc);
        TOVUPFConfFree(gateway);
    }
    // Expands the section for the list, then fills it job after job as the runner does; returns
    // the length of the filled request, 0 on failure.
    std::size_t Run() const {
        PSZLIST lines = TLIBCSzListAlloc(16);
        if (lines == nullptr) { return 0; }
        TLIBCSzListRemoveAll(lines);
        TLIBCSzListPush(&lines,
                        "/apply.cgi?page=forward&name${num1-last}=${comment:}&ext_start${num1-last}=${rport_start:0}"
                        "&ext_end${num1-last}=${rport_end:0}&int${num1-last}=${sport_start:0}"
                        "&ip${num1-last}=${src_ip:0.0.0.0}&proto${num1-last}=${proto:1}&en${num1-last}=${on:off}");
        TOVUPFExpandScript(&lines, jobs, 1, desc);
        TOVUPFRemoveReduant(&lines, jobs, 1, gateway, desc);
        std::string line = lines->nItem > 0 ? TLIBCSzListGet(lines, 0) : "";
        TLIBCSzListFree(lines);
        int index = 1;
        for (const HashNode *job = jobs; job != nullptr; job = job->pNext, ++index) {
            char *out = nullptr;
            if (TOVUPFCGIReplaceVarByUrl(line.c_str(), &out, job, index, gateway, desc) != 0 || out == nullptr) {
                return 0;
            }
            line = out;
            std::free(out);
        }
        // Every variable filled: nothing of the form "${" may be left.
        return line.find("${") == std::string::npos ? line.size() : 0;
    }
};

long MaxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Runs work once in a fresh child; reports its time and how far it raised the child's peak
// resident memory.
void MeasureInChild(const std::string &what, const std::function<bool()> &work) {
    int fds[2];
    if (pipe(fds) != 0) { return; }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long before = MaxRssKb();
        bool ok = false;
        double seconds = Seconds([&] { ok = work(); });
        double result[3] = {ok ? 1.0 : 0.0, seconds, static_cast<double>(MaxRssKb() - before)};
        _exit(write(fds[1], result, sizeof result) == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    double result[3] = {};
    bool got = pid > 0 && read(fds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
    close(fds[0]);
    if (pid > 0) { waitpid(pid, nullptr, 0); }
    char line[256];
    if (!got || result[0] != 1.0) {
        std::snprintf(line, sizeof line, "%s: FAILED in the measuring child", what.c_str());
    } else {
        std::snprintf(line, sizeof line, "%s: %.1f ms, peak memory +%.1f MiB (first run, fresh process)",
                      what.c_str(), result[1] * 1e3, result[2] / 1024.0);
    }
    Notes().push_back(line);
}

void BM_RuleGet10000Against1000(benchmark::State &state) {
    std::vector<double> small, large;
    int round = 0;
    for (auto _ : state) {
        bool ok = true;
        // The short read is taken three times a round, so that one disturbance of the machine
        // weighs on the ratio no more than on the long read.
        auto one = [&](int count, std::vector<double> &into) {
            std::vector<double> times;
            for (int i = 0; i < (count == 1000 ? 3 : 1); ++i) {
                InstallRules(count);
                times.push_back(Seconds([&] { ok = ReadRules(count) && ok; }));
            }
            into.push_back(Median(times));
        };
        if (round++ % 2 == 0) {
            one(1000, small);
            one(10000, large);
        } else {
            one(10000, large);
            one(1000, small);
        }
        if (!ok) {
            state.SkipWithError("the rules did not read back whole");
            break;
        }
        state.SetIterationTime(large.back());
    }
    state.counters["rules_1000_ms"] = Median(small) * 1e3;
    state.counters["rules_10000_ms"] = Median(large) * 1e3;
    if (!small.empty()) {
        AddComparison("TOVUPFRuleGet, 10,000 rules against 1,000", "10,000 rules", "1,000 rules", large, small, 12.0);
    }
}
BENCHMARK(BM_RuleGet10000Against1000)->Iterations(kRuleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Prepare10000JobsAgainst1000(benchmark::State &state) {
    const PrepareCase small(1000), large(10000);
    std::vector<double> smallTimes, largeTimes;
    int round = 0;
    for (auto _ : state) {
        bool ok = true;
        auto one = [&](const PrepareCase &c, std::vector<double> &into) {
            std::vector<double> times;
            for (int i = 0; i < (c.count == 1000 ? 3 : 1); ++i) { times.push_back(Seconds([&] { ok = c.Run() && ok; })); }
            into.push_back(Median(times));
        };
        if (round++ % 2 == 0) {
            one(small, smallTimes);
            one(large, largeTimes);
        } else {
            one(large, largeTimes);
            one(small, smallTimes);
        }
        if (!ok) {
            state.SkipWithError("not every job was prepared");
            break;
        }
        state.SetIterationTime(largeTimes.back());
    }
    state.counters["jobs_1000_ms"] = Median(smallTimes) * 1e3;
    state.counters["jobs_10000_ms"] = Median(largeTimes) * 1e3;
    if (!smallTimes.empty()) {
        // Linear is 10. Counting the rest of the list for every job made it well over 100; the
        // margin above 10 is for the cache misses of a list ten times the size.
        AddComparison("preparing every job of a list, 10,000 jobs against 1,000", "10,000 jobs", "1,000 jobs",
                      largeTimes, smallTimes, 15.0);
    }
}
BENCHMARK(BM_Prepare10000JobsAgainst1000)->Iterations(kRuleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RangeInto65535Jobs(benchmark::State &state) {
    RangeCase range;
    for (auto _ : state) {
        if (!range.Run()) {
            state.SkipWithError("the range did not become 65,535 jobs");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 65535);
}
BENCHMARK(BM_RangeInto65535Jobs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FillBatchedScriptFor64Jobs(benchmark::State &state) {
    BatchCase batch;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = batch.Run();
        if (bytes == 0) {
            state.SkipWithError("the batched script was not filled");
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FillBatchedScriptFor64Jobs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    // Freed memory stays with the process, so that a large read in a later round does not pay
    // the kernel for fresh pages that the small one gets back from the heap: the comparison is
    // about the library's work, not about the C library's trimming.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    WriteRules(1000);
    WriteRules(10000);
    // Memory first, while this process has built nothing large.
    MeasureInChild("TOVUPFRuleGet, 1,000 rules", [] {
        InstallRules(1000);
        return ReadRules(1000);
    });
    MeasureInChild("TOVUPFRuleGet, 10,000 rules", [] {
        InstallRules(10000);
        return ReadRules(10000);
    });
    MeasureInChild("1-65535 into 65,535 jobs", [] { return RangeCase().Run(); });
    MeasureInChild("batched script filled for 64 jobs", [] { return BatchCase().Run() > 0; });

    return FinishBenchmarks();
}
