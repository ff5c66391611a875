// 200 rules applied to the router that takes one rule per request, with the job runner, against
// the floor of that design: the very same curl requests (the config texts the runner handed curl,
// recorded once) sent to the same simulated router from a plain loop of program starts.
//
// Only entries 1 to 8 exist on that router, so it refuses the later ids with an error page; that
// costs it less than storing an entry, which leaves the library's own share more exposed.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "bench/bench_support.h"
#include "support/curl_shim.h"
#include "support/files.h"
#include "support/sim_router_process.h"

namespace {

using namespace tovubench;

constexpr int kRules = 200;
constexpr int kRounds = 5;
// The config texts that one run of the job list hands to curl, in order, recorded by the tests'
// curl stand-in on their way to the real curl.
std::vector<std::string> Record(HashNode *jobs, const HashNode *gateway) {
    std::vector<std::string> configs;
    tovutest::CurlShim shim({true, 0, ""});
    if (!shim.ok()) { return configs; }
    gRouterVar.nAddPortId = 0;
    if (TOVUPFCGIRunJobList(jobs, gateway, 1) != 0) { return configs; }
    for (const tovutest::CurlCall &call : tovutest::CurlCalls()) {
        if (call.argv != std::vector<std::string>{"-K", "-"}) { return {}; }
        configs.push_back(call.input);
    }
    return configs;
}

// The plain loop: each config on a pipe as curl's standard input, the answer into a file.
bool SendAll(Start how, const std::vector<std::string> &configs, int out, int err) {
    char program[] = "/usr/bin/curl";
    char flag[] = "-K";
    char dash[] = "-";
    char *argv[] = {program, flag, dash, nullptr};
    for (const std::string &config : configs) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) { return false; }
        bool ok = write(fds[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
        close(fds[1]);
        if (ok && ftruncate(out, 0) == 0 && lseek(out, 0, SEEK_SET) == 0) {
            ok = RunProgram(how, program, argv, fds[0], out, err) == 0;
        } else {
            ok = false;
        }
        close(fds[0]);
        if (!ok) { return false; }
    }
    return true;
}

void BM_Apply200RulesAgainstPlainLoop(benchmark::State &state) {
    tovutest::SimRouter router;
    tovutest::SimRouterOptions options;
    options.personality = "a";
    if (!router.Start(options)) {
        state.SkipWithError("simulated router did not start");
        return;
    }
    TOVUPFInit();
    TOVUPFInitRouterVar(&gRouterVar);
    std::snprintf(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, "%s", "192.168.1.10");
    HashNode *gateway = SampleGateway("basic100");
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    HashNode *jobs = nullptr;
    std::vector<std::string> configs;
    if (TOVUPFRouterDBLoadDescAndOpsByIp(gateway, &desc, &script) == 0 &&
        (jobs = PortJobs(desc, kRules)) != nullptr &&
        TOVUPFRunSpecificJob(nullptr, gateway, desc, "login") == 0) {
        configs = Record(jobs, gateway);
    }
    int out = open("/tmp/pfLoopOutput", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (configs.size() != static_cast<std::size_t>(kRules) || out < 0 || err < 0) {
        state.SkipWithError("could not record the requests of the job list");
    } else {
        std::vector<double> library, forkLoop, spawnLoop;
        int round = 0;
        for (auto _ : state) {
            bool ok = true;
            auto runLibrary = [&] {
                gRouterVar.nAddPortId = 0;  // the same ids, hence the same requests, every round
                library.push_back(Seconds([&] { ok = TOVUPFCGIRunJobList(jobs, gateway, 1) == 0 && ok; }));
            };
            auto runLoops = [&] {
                forkLoop.push_back(Seconds([&] { ok = SendAll(Start::Fork, configs, out, err) && ok; }));
                spawnLoop.push_back(Seconds([&] { ok = SendAll(Start::Spawn, configs, out, err) && ok; }));
            };
            // Alternate which side goes first, so that neither always finds the router warmed up.
            if (round++ % 2 == 0) {
                runLibrary();
                runLoops();
            } else {
                runLoops();
                runLibrary();
            }
            if (!ok) {
                state.SkipWithError("a request could not be sent");
                break;
            }
            state.SetIterationTime(library.back());
        }
        // Login, the recording run, then per round the library's run and the two loops'.
        std::size_t expected = 1 + static_cast<std::size_t>(kRules) * (1 + 3 * library.size());
        if (router.Requests().size() != expected) { state.SkipWithError("the router did not get every request"); }
        state.counters["requests"] = kRules;
        state.counters["library_s"] = Median(library);
        state.counters["fork_loop_s"] = Median(forkLoop);
        state.counters["spawn_loop_s"] = Median(spawnLoop);
        if (!library.empty()) {
            // A plain loop can start the program either way; the library is held to both.
            const char *what = "200 rules, one request each (real curl, simulated router)";
            AddComparison(what, "library", "plain loop (fork+exec)", library, forkLoop, 1.05);
            AddComparison(what, "library", "plain loop (posix_spawn)", library, spawnLoop, 1.05);
        }
    }
    if (out >= 0) { close(out); }
    if (err >= 0) { close(err); }
    TOVUPFConfFree(jobs);
    TOVURouterScriptFree(script);
    TOVUPFConfFree(desc);
    TOVUPFConfFree(gateway);
    TOVUPFFree();
}
BENCHMARK(BM_Apply200RulesAgainstPlainLoop)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole road, TOVUPFApplyRouter with its checks, one judged job at a time and the table read
// back, against a plain loop sending the very same requests (login, login check, 200 adds, the
// table page, logout). The model is the local router's with a page of 200 entries and nothing
// to delete, so the loop and the road send exactly what a 200-rule apply needs.
bool InstallRoadModel() {
    std::string desc = tovutest::ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.des");
    std::string ops = tovutest::ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.tov");
    std::size_t at = desc.find("max rule=8");
    if (at == std::string::npos) { return false; }
    desc.replace(at, 10, "max rule=200");
    for (std::size_t d; (d = desc.find("delete type=one")) != std::string::npos;) { desc.erase(d, 15); }
    tovutest::WriteFile("/var/lib/portforward/router.des", desc);
    tovutest::WriteFile("/var/lib/portforward/router.tov", ops);
    std::string rules;
    for (int k = 0; k < kRules; ++k) {
        rules += "[rule" + std::to_string(k) + "]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=" +
                 std::to_string(10000 + k) + "\nr_port=" + std::to_string(20000 + k) + "\nprotocol name=tcp\n";
    }
    tovutest::WriteFile("/etc/portforward/rule.conf", rules);
    tovutest::WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nconn_type=http\nconn_port=8080\n");
    return true;
}

bool ApplyAll(int *applied) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = "127.0.0.1";
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    *applied = 0;
    for (int i = 0; report != nullptr && i < report->nRules; ++i) {
        *applied += TOVUPFApplyReportRule(report, i)->nStatus == TOVUPF_RULE_APPLIED ? 1 : 0;
    }
    TOVUPFApplyReportFree(report);
    return rc == TOVUPF_APPLY_OK;
}

void BM_ApplyRoad200RulesAgainstPlainLoop(benchmark::State &state) {
    tovutest::SimRouter router;
    tovutest::SimRouterOptions options;
    options.personality = "a";
    options.portSlots = kRules;
    if (!InstallRoadModel() || !router.Start(options)) {
        state.SkipWithError("simulated router or model not ready");
        return;
    }
    std::vector<std::string> configs;
    int applied = 0;
    {
        tovutest::CurlShim shim({true, 0, ""});
        if (shim.ok() && ApplyAll(&applied)) {
            for (const tovutest::CurlCall &call : tovutest::CurlCalls()) { configs.push_back(call.input); }
        }
    }
    int out = open("/tmp/pfLoopOutput", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (applied != kRules || configs.size() != static_cast<std::size_t>(kRules) + 4 || out < 0 || err < 0) {
        state.SkipWithError("the recording run did not apply every rule");
    } else {
        std::vector<double> road, loop;
        int round = 0;
        for (auto _ : state) {
            bool ok = true;
            auto runRoad = [&] { road.push_back(Seconds([&] { ok = ApplyAll(&applied) && applied == kRules && ok; })); };
            auto runLoop = [&] { loop.push_back(Seconds([&] { ok = SendAll(Start::Spawn, configs, out, err) && ok; })); };
            if (round++ % 2 == 0) {
                runRoad();
                runLoop();
            } else {
                runLoop();
                runRoad();
            }
            if (!ok) {
                state.SkipWithError("a run failed");
                break;
            }
            state.SetIterationTime(road.back());
        }
        state.counters["requests"] = static_cast<double>(configs.size());
        state.counters["road_s"] = Median(road);
        state.counters["loop_s"] = Median(loop);
        if (!road.empty()) {
            AddComparison("200 rules through the apply road: judged, read back (real curl, simulated router)",
                          "TOVUPFApplyRouter", "plain loop of the same requests (posix_spawn)", road, loop, 1.05);
        }
    }
    if (out >= 0) { close(out); }
    if (err >= 0) { close(err); }
}
BENCHMARK(BM_ApplyRoad200RulesAgainstPlainLoop)->Iterations(2 * kRounds - 1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    return FinishBenchmarks();
}
