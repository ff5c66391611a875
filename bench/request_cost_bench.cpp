// The library's own cost per request: jobs run with /usr/bin/curl replaced by a program that
// exits at once, against starts of that same program from a plain loop. What is left between the
// two is everything the library does around a request: the script section, its expansion and
// filling, the argument list, curl's config on its standard input, the header and output files,
// and the way the program is started. The two sides take turns in short blocks (250 jobs, then
// 250 starts, the order swapped each block), and the ratio is the median of the blocks' ratios:
// a machine shared with other work changes its pace over seconds, not within one block.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "bench/bench_support.h"
#include "lib/internal/paths.h"
#include "support/files.h"

namespace {

using namespace tovubench;

constexpr int kJobs = 250;   // one block
constexpr int kBlocks = 4;   // blocks of each side per round
constexpr int kRounds = 15;
constexpr const char *kCurl = tovu::paths::kCurl;
constexpr const char *kRealCurl = "/usr/bin/curl.real";

// Every job must reach the program, or skipped work would pass for speed: one run with a
// stand-in that counts its starts.
bool EveryJobStarts(HashNode *jobs, const HashNode *gateway) {
    tovutest::WriteFile(kCurl, "#!/bin/sh\necho >> /var/tmp/curl-starts\n", 0755);
    std::remove("/var/tmp/curl-starts");
    gRouterVar.nAddPortId = 0;
    bool ran = TOVUPFCGIRunJobList(jobs, gateway, 1) == 0;
    std::string starts = tovutest::ReadFile("/var/tmp/curl-starts");
    return ran && std::count(starts.begin(), starts.end(), '\n') == kJobs;
}

bool StartAll(Start how, int out) {
    char program[] = "/usr/bin/curl";
    char flag[] = "-K";
    char dash[] = "-";
    char *argv[] = {program, flag, dash, nullptr};
    for (int i = 0; i < kJobs; ++i) {
        if (RunProgram(how, program, argv, -1, out, out) != 0) { return false; }
    }
    return true;
}

void BM_JobBlocksAgainstPlainLoop(benchmark::State &state) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::rename(kCurl, kRealCurl, ec);
    if (ec) {
        state.SkipWithError("cannot move /usr/bin/curl aside");
        return;
    }
    TOVUPFInit();
    TOVUPFInitRouterVar(&gRouterVar);
    std::snprintf(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, "%s", "192.168.1.10");
    HashNode *gateway = SampleGateway("basic100");
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    HashNode *jobs = nullptr;
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (TOVUPFRouterDBLoadDescAndOpsByIp(gateway, &desc, &script) != 0 ||
        (jobs = PortJobs(desc, kJobs)) == nullptr || out < 0) {
        state.SkipWithError("cannot set up the job list");
    } else if (!EveryJobStarts(jobs, gateway)) {
        state.SkipWithError("not every job started the program");
    } else if (fs::copy_file(TOVU_EXIT_AT_ONCE, kCurl, fs::copy_options::overwrite_existing, ec), ec) {
        state.SkipWithError("cannot put the program that exits at once at /usr/bin/curl");
    } else {
        std::vector<double> library, forkLoop, spawnLoop, libraryCpu, spawnCpu;
        int block = 0;
        for (auto _ : state) {
            bool ok = true;
            double roundLibrary = 0;
            for (int k = 0; k < kBlocks && ok; ++k) {
                auto runLibrary = [&] {
                    gRouterVar.nAddPortId = 0;
                    double cpu = OwnCpuSeconds();
                    library.push_back(Seconds([&] { ok = TOVUPFCGIRunJobList(jobs, gateway, 1) == 0 && ok; }));
                    libraryCpu.push_back(OwnCpuSeconds() - cpu);
                    roundLibrary += library.back();
                };
                auto runLoops = [&] {
                    forkLoop.push_back(Seconds([&] { ok = StartAll(Start::Fork, out) && ok; }));
                    double cpu = OwnCpuSeconds();
                    spawnLoop.push_back(Seconds([&] { ok = StartAll(Start::Spawn, out) && ok; }));
                    spawnCpu.push_back(OwnCpuSeconds() - cpu);
                };
                if (block++ % 2 == 0) {
                    runLibrary();
                    runLoops();
                } else {
                    runLoops();
                    runLibrary();
                }
            }
            if (!ok) {
                state.SkipWithError("a start failed");
                break;
            }
            state.SetIterationTime(roundLibrary);
        }
        state.counters["library_us_per_job"] = Median(library) / kJobs * 1e6;
        state.counters["fork_loop_us_per_start"] = Median(forkLoop) / kJobs * 1e6;
        state.counters["spawn_loop_us_per_start"] = Median(spawnLoop) / kJobs * 1e6;
        // The caller's own processor time: what the library spends itself, beside the waits.
        state.counters["library_cpu_us_per_job"] = Median(libraryCpu) / kJobs * 1e6;
        state.counters["spawn_loop_cpu_us_per_start"] = Median(spawnCpu) / kJobs * 1e6;
        if (!library.empty()) {
            // A plain loop can start the program either way; the library is held to both.
            const std::string what = std::to_string(kJobs) + "-job blocks, " + std::to_string(library.size()) +
                                     " pairs, program that exits at once";
            AddComparison(what, "library", "plain loop (fork+exec)", library, forkLoop, 1.10);
            AddComparison(what, "library", "plain loop (posix_spawn)", library, spawnLoop, 1.10);
        }
    }
    if (out >= 0) { close(out); }
    TOVUPFConfFree(jobs);
    TOVURouterScriptFree(script);
    TOVUPFConfFree(desc);
    TOVUPFConfFree(gateway);
    TOVUPFFree();
    fs::rename(kRealCurl, kCurl, ec);
}
BENCHMARK(BM_JobBlocksAgainstPlainLoop)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    return FinishBenchmarks();
}
