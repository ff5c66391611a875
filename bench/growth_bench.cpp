// How the work grows with the size of the input: reading 10,000 rules against 1,000, taking a
// router's rules out of them, planning 20,000 rules into one job list against 2,000 and preparing
// the jobs of a list of 10,000 against 1,000 (all must stay linear, each timed in a process of
// its own), and the time and peak memory of the two largest things a run builds: the 65,535 jobs
// of a 1-65535 range on a page of single ports, and a batched script filled for 64 jobs.
//
// Peak memory is measured in a child forked before anything large was built here, so that the
// child cannot reuse memory this process freed earlier: its ru_maxrss after the work, less its
// ru_maxrss at the start.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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

// The work of one size, timed in a process of its own (this program started again), as a
// program that reads its rules once meets it: a long-lived process would hand the larger size
// memory the allocator gave back to the system and the smaller one memory it kept.
struct Sized {
    const char *name;
    std::function<bool(int)> prepare;  // untimed, in the fresh process
    std::function<bool()> work;        // timed
};

HashNode *gRules = nullptr;
HashNode *gDesc = nullptr;
std::unique_ptr<PrepareCase> gPrepare;

bool ReadRulesOnce(int count) {
    gRules = TOVUPFRuleGet();
    return CountNodes(gRules) == count;
}

const Sized kSized[] = {
    {"rule-get", [](int count) { return count > 0; },
     [] {
         HashNode *rules = TOVUPFRuleGet();
         bool ok = rules != nullptr;
         TOVUPFConfFree(rules);
         return ok;
     }},
    {"rule-by-ip", ReadRulesOnce,
     [] {
         HashNode *mine = TOVUPFRuleGetByIp(gRules, "192.168.1.1");
         bool ok = CountNodes(mine) == CountNodes(gRules);
         TOVUPFConfFree(mine);
         return ok;
     }},
    {"plan", [](int count) {
         gDesc = Node("PF port page", {{"support port", "single"}});
         return ReadRulesOnce(count);
     },
     [] {
         // Every rule into one list, as the calling order of the job planner has it.
         HashNode *jobs = nullptr;
         bool ok = true;
         for (const HashNode *rule = gRules; rule != nullptr && ok; rule = rule->pNext) {
             ok = TOVUPFRuleToJobList(gDesc, rule, &jobs) == 0;
         }
         ok = ok && CountNodes(jobs) == CountNodes(gRules);
         TOVUPFConfFree(jobs);
         return ok;
     }},
    {"prepare", [](int count) {
         gPrepare = std::make_unique<PrepareCase>(count);
         return CountNodes(gPrepare->jobs) == count;
     },
     [] { return gPrepare->Run(); }},
};

// Run as "growth_bench --time CASE COUNT": prints the seconds the work took, or nothing.
int TimeOnce(const char *name, int count) {
    for (const Sized &c : kSized) {
        if (std::string(name) != c.name || !c.prepare(count)) { continue; }
        bool ok = false;
        double seconds = Seconds([&] { ok = c.work(); });
        if (ok) { std::printf("%.9f\n", seconds); }
        return ok ? 0 : 1;
    }
    return 1;
}

// Seconds of one fresh run of the case, or a negative value.
double TimeInFreshProcess(const char *name, int count) {
    std::string out;
    std::vector<std::string> argv = {"/proc/self/exe", "--time", name, std::to_string(count)};
    if (tovutest::Run(argv, &out) != 0 || out.empty()) { return -1; }
    return std::strtod(out.c_str(), nullptr);
}

// 10 times the input against the input: linear is 10, and the goal leaves room for the cache
// misses of data ten times the size.
void Compare(benchmark::State &state, const char *name, const char *what, int small, int large, double goal) {
    std::vector<double> smallTimes, largeTimes;
    int round = 0;
    for (auto _ : state) {
        auto one = [&](int count, std::vector<double> &into) {
            InstallRules(count);
            // The quickest of three: the machine's other work only ever adds to a run's time.
            std::vector<double> times;
            for (int i = 0; i < 3; ++i) { times.push_back(TimeInFreshProcess(name, count)); }
            into.push_back(*std::min_element(times.begin(), times.end()));
            return into.back() >= 0;
        };
        bool ok = round++ % 2 == 0 ? one(small, smallTimes) && one(large, largeTimes)
                                   : one(large, largeTimes) && one(small, smallTimes);
        if (!ok) {
            state.SkipWithError("a run did not do all of its work");
            return;
        }
        state.SetIterationTime(largeTimes.back());
    }
    state.counters["small_ms"] = Median(smallTimes) * 1e3;
    state.counters["large_ms"] = Median(largeTimes) * 1e3;
    AddComparison(what, std::to_string(large), std::to_string(small), largeTimes, smallTimes, goal);
}

void BM_RuleGet10000Against1000(benchmark::State &state) {
    Compare(state, "rule-get", "TOVUPFRuleGet, 10,000 rules against 1,000", 1000, 10000, 12.0);
}
BENCHMARK(BM_RuleGet10000Against1000)->Iterations(kRuleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RuleGetByIp10000Against1000(benchmark::State &state) {
    // Each copy is a fresh node of 1 KB and more: the margin above 10 is for the cache misses of
    // ten times the memory, as in preparing the jobs below (walking the list per copy made it grow
    // with the square of the rules).
    Compare(state, "rule-by-ip", "TOVUPFRuleGetByIp, 10,000 rules against 1,000", 1000, 10000, 15.0);
}
BENCHMARK(BM_RuleGetByIp10000Against1000)->Iterations(kRuleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Plan20000RulesIntoOneListAgainst2000(benchmark::State &state) {
    Compare(state, "plan", "planning every rule into one job list, 20,000 rules against 2,000", 2000, 20000, 12.0);
}
BENCHMARK(BM_Plan20000RulesIntoOneListAgainst2000)->Iterations(kRuleRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Prepare10000JobsAgainst1000(benchmark::State &state) {
    // Counting the rest of the list for every job made this well over 100; the margin above 10
    // is for the cache misses of a list ten times the size.
    Compare(state, "prepare", "preparing every job of a list, 10,000 jobs against 1,000", 1000, 10000, 15.0);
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
    if (argc == 4 && std::string(argv[1]) == "--time") { return TimeOnce(argv[2], std::atoi(argv[3])); }
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    for (int count : {1000, 2000, 10000, 20000}) { WriteRules(count); }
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
