// How pfctl's own work grows with the rules of one router: pfctl apply's processor time (its
// own, not curl's) and peak memory, and pfctl rules list's time, at 1,000, 10,000 and 40,000
// rules, each as a program run the way an administrator runs it. An apply goes to the simulated
// router's one-rule-per-request personality with real curl, first onto an empty table (every rule
// added) and then again with nothing changed (the table read, nothing sent).
//
// Linear growth is held as 10,000 over 1,000 at most 12 and 40,000 over 10,000 at most 4.8; the
// memory an apply holds per rule is the rise of its peak from 1,000 to 10,000 rules, held to
// 5.75 KB a rule (half of what it was).
//
// The 40,000-rule apply sends 40,000 requests; select it with --benchmark_filter=Apply40000 or
// leave it out with --benchmark_filter=-Apply40000.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"

namespace {

using namespace tovubench;

constexpr const char *kPfctl = TOVU_BUILD_DIR "/tools/pfctl";
constexpr int kLargest = 40000;

struct ProgramRun {
    bool ok = false;
    double wall = 0;       // seconds
    double ownCpu = 0;     // the program's own processor time, seconds (its children not counted)
    double peakKb = 0;     // peak resident memory of the program (or of a child, if larger)
};

// The processor time of a process that has ended and is not yet reaped.
double OwnCpuOfZombie(pid_t pid) {
    std::string stat = tovutest::ReadFile("/proc/" + std::to_string(pid) + "/schedstat");
    return stat.empty() ? -1 : std::strtod(stat.c_str(), nullptr) * 1e-9;
}

ProgramRun RunPfctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kPfctl};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run;
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> v;
        for (auto &a : argv) { v.push_back(a.data()); }
        v.push_back(nullptr);
        execv(kPfctl, v.data());
        _exit(127);
    }
    if (pid < 0) { return run; }
    siginfo_t info{};
    // Ended but kept unreaped, so its own counters can still be read.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) { run.ownCpu = OwnCpuOfZombie(pid); }
    run.wall = Now() - start;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) == pid) {
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.ownCpu >= 0;
        run.peakKb = static_cast<double>(ru.ru_maxrss);
    }
    return run;
}

std::string RulesText(int count) {
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 120);
    for (int k = 0; k < count; ++k) {
        const std::string port = std::to_string(1024 + k);
        text.append("[").append(std::to_string(k + 1)).append("]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=");
        text.append(port).append("\nr_port=").append(port).append("\nprotocol name=tcp\n");
    }
    return text;
}

// The basic model with a port page of kLargest entries (it reads its table and sends only what
// changed), the router's settings and count rules.
bool Install(int count) {
    const std::string dir = TOVU_SOURCE_DIR "/data/routerdb/samplenet/basic100/1.0/";
    std::string desc = tovutest::ReadFile(dir + "router.des");
    std::size_t at = desc.find("max rule=8\n");
    if (at == std::string::npos) { return false; }
    desc.replace(at, 11, "max rule=" + std::to_string(kLargest) + "\n");
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "large", "1.0") + "/router.des", desc);
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "large", "1.0") + "/router.tov",
                              tovutest::ReadFile(dir + "router.tov"));
    tovutest::WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nbrand=samplenet\nmodel=large\nversion=1.0\n"
                                                        "conn_type=http\nconn_port=8080\n");
    tovutest::WriteFile("/etc/portforward/rule.conf", RulesText(count));
    return true;
}

struct Measured {
    std::vector<double> firstCpu, againCpu, firstWall, againWall, peakKb, listSeconds;
};

std::map<int, Measured> &Results() {
    static std::map<int, Measured> all;
    return all;
}

void BM_Apply(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    if (!Install(count)) {
        state.SkipWithError("cannot install the model");
        return;
    }
    Measured &m = Results()[count];
    for (auto _ : state) {
        tovutest::SimRouter router;
        tovutest::SimRouterOptions options;
        options.personality = "a";
        options.portSlots = kLargest;
        if (!router.Start(options)) {
            state.SkipWithError("simulated router did not start");
            break;
        }
        ProgramRun first = RunPfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});
        ProgramRun again = RunPfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});
        if (!first.ok || !again.ok || router.Table().size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("an apply failed or left the router's table short");
            break;
        }
        m.firstCpu.push_back(first.ownCpu);
        m.againCpu.push_back(again.ownCpu);
        m.firstWall.push_back(first.wall);
        m.againWall.push_back(again.wall);
        m.peakKb.push_back(std::max(first.peakKb, again.peakKb));
        state.SetIterationTime(first.ownCpu);
    }
    state.counters["first_cpu_s"] = Median(m.firstCpu);
    state.counters["again_cpu_s"] = Median(m.againCpu);
    state.counters["first_wall_s"] = Median(m.firstWall);
    state.counters["again_wall_s"] = Median(m.againWall);
    state.counters["peak_MiB"] = Median(m.peakKb) / 1024;
}
BENCHMARK(BM_Apply)->Name("Apply1000")->Arg(1000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply)->Name("Apply10000")->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply)->Name("Apply40000")->Arg(40000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RulesList(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    tovutest::WriteFile("/etc/portforward/rule.conf", RulesText(count));
    Measured &m = Results()[count];
    for (auto _ : state) {
        ProgramRun run = RunPfctl({"rules", "list"});
        if (!run.ok) {
            state.SkipWithError("pfctl rules list failed");
            break;
        }
        m.listSeconds.push_back(run.wall);
        state.SetIterationTime(run.wall);
    }
}
BENCHMARK(BM_RulesList)->Name("RulesList")->Arg(1000)->Arg(10000)->Arg(40000)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The goals, from the medians of the sizes that were run.
void Compare() {
    auto &r = Results();
    auto grows = [&](const char *what, std::vector<double> Measured::*field) {
        for (auto [small, large, goal] : {std::tuple{1000, 10000, 12.0}, std::tuple{10000, 40000, 4.8}}) {
            if (!r.count(small) || !r.count(large) || (r[small].*field).empty() || (r[large].*field).empty()) {
                continue;
            }
            const std::string big = std::to_string(large) + " rules";
            const std::string little = std::to_string(small) + " rules";
            AddComparison(std::string(what).append(", ").append(big).append(" against ").append(std::to_string(small)),
                          big, little,
                          {Median(r[large].*field)}, {Median(r[small].*field)}, goal);
        }
    };
    grows("pfctl apply's own processor time, first apply", &Measured::firstCpu);
    grows("pfctl apply's own processor time, nothing changed", &Measured::againCpu);
    grows("pfctl rules list", &Measured::listSeconds);
    for (auto [small, large] : {std::pair{1000, 10000}, std::pair{10000, 40000}}) {
        if (!r.count(small) || !r.count(large) || r[small].peakKb.empty() || r[large].peakKb.empty()) { continue; }
        double perRule = (Median(r[large].peakKb) - Median(r[small].peakKb)) / (large - small);
        char line[256];
        std::snprintf(line, sizeof line, "pfctl apply's peak memory, %d to %d rules: %.2f KB a rule (goal <= 5.75): %s",
                      small, large, perRule, perRule <= 5.75 ? "met" : "MISSED");
        Notes().push_back(line);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Compare();
    PrintSummary();
    return 0;
}
