// Shared pieces of the benchmarks that drive whole runs: the sandbox with the sample database,
// the sample router's settings and rules, program starts for the plain loops, wall-clock timing
// and the side-by-side comparisons printed after the run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "support/routerdb_files.h"
#include "sandbox/sandbox.h"

extern char **environ;

namespace tovubench {

inline double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double Seconds(F &&f) {
    double start = Now();
    f();
    return Now() - start;
}

// Processor time of this process itself (user and system), not of its children.
inline double OwnCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

inline double Median(std::vector<double> v) {
    if (v.empty()) { return 0; }
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One goal: what was measured against what it is held to, as the median of the rounds' ratios
// (each round measures both sides back to back, so slow drift of the machine cancels out).
struct Comparison {
    std::string what;
    std::string measured;  // name of the side the goal is about
    std::string against;   // name of the side it is compared with
    double measuredSeconds;
    double againstSeconds;
    double ratio;
    double lowest;  // the spread of the rounds' ratios
    double highest;
    double goal;
};

inline std::vector<Comparison> &Comparisons() {
    static std::vector<Comparison> all;
    return all;
}

inline void AddComparison(std::string what, std::string measured, std::string against,
                          const std::vector<double> &a, const std::vector<double> &b, double goal) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (b[i] > 0) { ratios.push_back(a[i] / b[i]); }
    }
    double lowest = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    double highest = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    Comparisons().push_back({std::move(what), std::move(measured), std::move(against), Median(a), Median(b),
                             Median(ratios), lowest, highest, goal});
}

// Extra lines (peak memory and the like) shown with the comparisons.
inline std::vector<std::string> &Notes() {
    static std::vector<std::string> all;
    return all;
}

inline void PrintSummary() {
    std::printf("\n");
    for (const auto &c : Comparisons()) {
        bool met = c.ratio <= c.goal;
        std::printf("%s: %s %.4f s, %s %.4f s, ratio %.3f (rounds %.3f to %.3f; goal <= %.2f): %s\n",
                    c.what.c_str(), c.measured.c_str(), c.measuredSeconds, c.against.c_str(), c.againstSeconds,
                    c.ratio, c.lowest, c.highest, c.goal, met ? "met" : "MISSED");
    }
    for (const auto &n : Notes()) { std::printf("%s\n", n.c_str()); }
    std::printf("cores (nproc): %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
}

// The fixed paths of a fresh machine, with the enciphered sample database installed.
inline bool EnterSandboxWithDatabase() {
    if (!tovutest::EnterSandbox()) { return false; }
    std::string problem = tovutest::InstallSampleDatabase();
    if (!problem.empty()) { std::fprintf(stderr, "%s\n", problem.c_str()); }
    return problem.empty();
}

// The start every benchmark program shares: its arguments, then the sandbox. False: exit 1.
inline bool StartBenchmarks(int *argc, char **argv) {
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) { return false; }
    if (!EnterSandboxWithDatabase()) {
        std::fprintf(stderr, "cannot enter the sandbox (needs root or user namespaces)\n");
        return false;
    }
    return true;
}

// Runs what is registered and prints the side-by-side comparisons.
inline int FinishBenchmarks() {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}

inline HashNode *Node(const char *name, const std::vector<std::pair<std::string, std::string>> &keys) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, name);
    if (node == nullptr) { std::abort(); }
    for (const auto &[key, value] : keys) {
        if (TLIBCSzHashSetValue(&node->pHash, key.c_str(), value.c_str()) != 0) { std::abort(); }
    }
    return node;
}

// Settings of a sample router at 127.0.0.1:8080 with the model's default account.
inline HashNode *SampleGateway(const char *model) {
    return Node("127.0.0.1", {{"brand", "samplenet"}, {"model", model}, {"version", "1.0"},
                              {"conn_type", "http"}, {"conn_port", "8080"}});
}

// Rule number k (from 0): one TCP port to one host.
inline HashNode *PortRule(int k) {
    std::string name = "rule" + std::to_string(k);
    return Node(name.c_str(), {{"enabled", "1"}, {"r_ip", "127.0.0.1"}, {"s_ip", "192.168.1.20"},
                               {"s_port", std::to_string(10000 + k)}, {"r_port", std::to_string(20000 + k)},
                               {"protocol name", "tcp"}, {"comment", "bench" + std::to_string(k)}});
}

// The jobs of count one-port rules on the router's pages, or null.
inline HashNode *PortJobs(const HashNode *desc, int count) {
    HashNode *jobs = nullptr;
    for (int k = 0; k < count; ++k) {
        HashNode *rule = PortRule(k);
        int rc = TOVUPFRuleToJobList(desc, rule, &jobs);
        TOVUPFConfFree(rule);
        if (rc != 0) {
            TOVUPFConfFree(jobs);
            return nullptr;
        }
    }
    return jobs;
}

// How a plain loop starts a program: fork and exec, or posix_spawn (vfork-like in the C library).
enum class Start { Fork, Spawn };

inline const char *StartName(Start how) { return how == Start::Fork ? "fork+exec" : "posix_spawn"; }

// Runs program with argv, standard input from in (or inherited when -1), output to out and errors
// to err, and waits for it. Returns its wait status, or -1.
inline int RunProgram(Start how, const char *program, char *const argv[], int in, int out, int err) {
    pid_t pid = -1;
    if (how == Start::Fork) {
        pid = fork();
        if (pid == 0) {
            if (in >= 0) { dup2(in, 0); }
            dup2(out, 1);
            dup2(err, 2);
            execv(program, argv);
            _exit(127);
        }
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in >= 0) { posix_spawn_file_actions_adddup2(&actions, in, 0); }
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) { pid = -1; }
        posix_spawn_file_actions_destroy(&actions);
    }
    if (pid < 0) { return -1; }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) { return -1; }
    }
    return status;
}

}  // namespace tovubench
