// Preparing a batched script: one section expanded for 64 jobs, then filled by one pass per job,
// and filling one long line, whose cost must grow linearly with its length.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tovu/portforward.h>

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Measures two costs of turning script lines into requests: expanding a section for a list of jobs
// and filling it once per job, and filling a single line of growing length. Node and Jobs build
// the inputs, and Router holds the gateway and description that both benchmarks pass to the
// library. The first benchmark also sets the job count in the global gRouterVar. Router frees its
// own nodes, while each benchmark frees its jobs.
HashNode *Node(const char *name, const Keys &keys) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, name);
    if (node == nullptr) { std::abort(); }
    for (const auto &[key, value] : keys) {
        if (TLIBCSzHashSetValue(&node->pHash, key.c_str(), value.c_str()) != 0) { std::abort(); }
    }
    return node;
}

// Each job gets its own ports, and the protocol alternates, so the jobs do not all fill in the
// same values: job 3 has 1003, 2003 and tcp, job 4 has 1004, 2004 and udp.
HashNode *Jobs(int count) {
    HashNode *head = nullptr;
    for (int k = 1; k <= count; ++k) {
        TOVUPFHashNodeAppend(&head, Node("PF add port", {{"enabled", "1"},
                                                         {"s_ip", "10.0.0.5"},
                                                         {"s_port", std::to_string(1000 + k)},
                                                         {"r_port", std::to_string(2000 + k)},
                                                         {"protocol name", k % 2 ? "tcp" : "udp"}}));
    }
    return head;
}

// Owns both lists. desc has to start as null, since the constructor builds it by appending to an
// empty list.
struct Router {
    HashNode *gateway = Node("192.168.1.1", {{"conn_type", "http"}, {"conn_port", "80"}});
    HashNode *desc = nullptr;
    Router() {
        TOVUPFHashNodeAppend(&desc, Node("global", {{"default user", "admin"}, {"default pass", "pw"}}));
        TOVUPFHashNodeAppend(&desc, Node("PF port page", {{"tcp", "6"}, {"udp", "17"}, {"add type", "all"}}));
    }
    ~Router() {
        TOVUPFConfFree(gateway);
        TOVUPFConfFree(desc);
    }
};

// The second and third literals have no comma between them and join into one line, so the section
// has three lines, not four.
const char *const kSection[] = {
    "# every rule in one request",
    "/apply.cgi?page=pf&n=${pf_add_job_num}&rule${num1-last}=${sport}&to${num01-last}=${rport}"
    "&ip${num1-last}=${src_ip}&proto${num1-last}=${proto}&on${num1-last}=${on:off}&submit=Apply",
    "/status.cgi?ip=${router_ip}",
};

void BM_ExpandAndFill64Jobs(benchmark::State &state) {
    const int jobCount = static_cast<int>(state.range(0));
    Router router;
    HashNode *jobs = Jobs(jobCount);
    gRouterVar.nAddJobNum = jobCount;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Expansion and pruning work on the list they are given, so each iteration starts again
        // from a new copy of the section.
        PSZLIST lines = TLIBCSzListAlloc(16);
        TLIBCSzListRemoveAll(lines);
        for (const char *line : kSection) { TLIBCSzListPush(&lines, line); }
        TOVUPFExpandScript(&lines, jobs, 1, router.desc);
        TOVUPFRemoveReduant(&lines, jobs, 1, router.gateway, router.desc);
        std::vector<std::string> filled;
        for (int i = 0; i < lines->nItem; ++i) { filled.emplace_back(TLIBCSzListGet(lines, i)); }
        int index = 1;
        // Each pass reads the text that the pass before it left. With 64 jobs a line goes through
        // 64 fills, with index running from 1 to 64.
        for (const HashNode *job = jobs; job != nullptr; job = job->pNext, ++index) {
            for (std::string &line : filled) {
                char *out = nullptr;
                TOVUPFCGIReplaceVarByUrl(line.c_str(), &out, job, index, router.gateway, router.desc);
                // Without a result the line keeps its text; a returned buffer is copied into the
                // line and then released.
                if (out != nullptr) {
                    line = out;
                    std::free(out);
                }
            }
        }
        bytes = filled[0].size();
        benchmark::DoNotOptimize(filled);
        TLIBCSzListFree(lines);
    }
    state.counters["line_bytes"] = static_cast<double>(bytes);
    TOVUPFConfFree(jobs);
}
BENCHMARK(BM_ExpandAndFill64Jobs)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_FillLongLine(benchmark::State &state) {
    Router router;
    HashNode *job = Jobs(1);
    std::string line;
    // One repeat is 26 characters with two variables, so the largest argument, 32768, makes a line
    // of 851,968 characters.
    for (int64_t i = 0; i < state.range(0); ++i) { line += "p=${sport 1}&q=${sport 2}&"; }
    for (auto _ : state) {
        char *out = nullptr;
        TOVUPFCGIReplaceVarByUrl(line.c_str(), &out, job, 1, router.gateway, router.desc);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
    // The complexity is fitted to the number of repeats, which is proportional to the line's
    // length.
    state.SetComplexityN(state.range(0));
    TOVUPFConfFree(job);
}
// The steps are 64, 512, 4096 and 32768 repeats.
BENCHMARK(BM_FillLongLine)
    ->RangeMultiplier(8)
    ->Range(64, 64 << 9)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
