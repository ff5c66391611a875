// Expanding a port range for a router whose pages take one port per rule: one job per port,
// which must stay linear up to the full 1-65535 range.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <tovu/core.h>
#include <tovu/portforward.h>

namespace {

// Builds one router description and one rule as hash nodes, then times how TOVUPFRuleToJobList
// turns the rule's range into a list of jobs. Node makes both inputs, and CountJobs follows the
// pNext links of the result so that the benchmark can compare the length with the end of the
// range. The inputs are built once and reused by each iteration, while a job list lives for one
// iteration only.
HashNode *Node(const char *name, std::initializer_list<std::pair<const char *, std::string>> keys) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, name);
    if (node == nullptr) { std::abort(); }
    for (const auto &[key, value] : keys) {
        if (TLIBCSzHashSetValue(&node->pHash, key, value.c_str()) != 0) { std::abort(); }
    }
    return node;
}

int CountJobs(const HashNode *jobs) {
    int n = 0;
    for (; jobs != nullptr; jobs = jobs->pNext) { ++n; }
    return n;
}

void BM_ExpandRangeToSinglePorts(benchmark::State &state) {
    const int last = static_cast<int>(state.range(0));
    HashNode *desc = Node("PF port page", {{"support port", "single"}});
    // The range starts at 1, so its last port is also the number of jobs expected: "1-4000" must
    // give 4000 jobs.
    const std::string range = "1-" + std::to_string(last);
    HashNode *rule = Node("1", {{"enabled", "1"},
                                {"s_port", range},
                                {"r_port", range},
                                {"r_ip", "192.168.1.1"},
                                {"protocol name", "tcp"}});
    for (auto _ : state) {
        HashNode *jobs = nullptr;
        if (TOVUPFRuleToJobList(desc, rule, &jobs) != 0) {
            state.SkipWithError("translation failed");
            break;
        }
        // Counting and freeing both walk the whole list, so they are kept out of the measured
        // time.
        state.PauseTiming();
        if (CountJobs(jobs) != last) { state.SkipWithError("wrong number of jobs"); }
        TOVUPFConfFree(jobs);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * last);
    state.SetComplexityN(last);
    TOVUPFConfFree(rule);
    TOVUPFConfFree(desc);
}

BENCHMARK(BM_ExpandRangeToSinglePorts)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
