// Applying only what changed against the whole sequence, on the basic router with one rule of 1,
// 10 and 50 changed and every page taking 50 ms to come (a slow router): the requests each sends,
// the time the apply takes, and how long the forwards that stay are missing meanwhile (summed
// over those rules, and the longest of them), from the router's own log of its table's changes.
//
// The whole sequence is the same router's model as it was before it read its table (every entry
// slot cleared, every rule added again); both models have 64 entries on their port page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "bench/bench_support.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"

namespace {

using namespace tovubench;

constexpr int kSlots = 64;
constexpr int kPageMs = 50;
constexpr int kRounds = 3;

std::string WithSlots(std::string desc) {
    for (std::size_t at; (at = desc.find("max rule=8\n")) != std::string::npos;) {
        desc.replace(at, 11, "max rule=" + std::to_string(kSlots) + "\n");
    }
    return desc;
}

// "whole": the local router's pages as basic100 had them; "table": basic100 as it is.
bool InstallModels() {
    const std::string src = TOVU_SOURCE_DIR "/data/";
    const std::string des = tovutest::ReadFile(src + "localrouter/router.des");
    const std::string tov = tovutest::ReadFile(src + "routerdb/samplenet/basic100/1.0/router.tov");
    if (des.empty() || tov.empty()) { return false; }
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "whole64", "1.0") + "/router.des", WithSlots(des));
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "whole64", "1.0") + "/router.tov",
                              tovutest::ReadFile(src + "localrouter/router.tov"));
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "table64", "1.0") + "/router.des",
                              WithSlots(tovutest::ReadFile(src + "routerdb/samplenet/basic100/1.0/router.des")));
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "table64", "1.0") + "/router.tov", tov);
    return true;
}

std::string Rules(int count, bool changed) {
    std::string text;
    for (int k = 0; k < count; ++k) {
        const int outside = k == 0 && changed ? 30000 : 20000 + k;
        text.append("[r").append(std::to_string(k)).append("]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=");
        text.append(std::to_string(10000 + k)).append("\nr_port=").append(std::to_string(outside));
        text.append("\nprotocol name=tcp\n");
    }
    return text;
}

// The router's table as an earlier apply of the unchanged rules left it.
std::string Applied(int count) {
    std::string entries;
    for (int k = 0; k < count; ++k) {
        entries.append(k > 0 ? ", " : "").append(R"({"table": "port", "id": )").append(std::to_string(k + 1));
        entries.append(R"(, "name": "tovu)").append(std::to_string(k)).append(R"(", "proto": "tcp", "host": "192.168.1.20", )");
        entries.append(R"("ext": [")").append(std::to_string(20000 + k)).append(R"("], "int": [")");
        entries.append(std::to_string(10000 + k)).append(R"("], "enabled": true})");
    }
    return "{\"entries\": [" + entries + "]}";
}

struct Apply {
    bool ok = false;
    double seconds = 0;
    std::size_t requests = 0;
    double missing = 0;  // seconds, summed over the rules that did not change
    double longest = 0;  // the longest of them
};

// How long each entry of an unchanged rule (outside port 20001 and up) was gone, by the router's log.
void Missing(const std::vector<std::string> &timed, Apply *a) {
    std::map<std::string, double> gone;
    for (const std::string &line : timed) {
        std::istringstream in(line);
        double at = 0;
        std::string change, table, id, name, proto, host, ext;
        in >> at >> change >> table >> id >> name >> proto >> host >> ext;
        if (ext == "30000" || ext == "20000") { continue; }  // the rule that changed
        if (change == "del") {
            gone[ext] = at;
        } else if (change == "add" && gone.count(ext)) {
            double gap = at - gone[ext];
            a->missing += gap;
            a->longest = std::max(a->longest, gap);
            gone.erase(ext);
        }
    }
}

Apply Run(const char *model, int count) {
    Apply a;
    tovutest::WriteFile("/etc/portforward/router.conf", std::string("[127.0.0.1]\nbrand=samplenet\nmodel=") + model +
                                                            "\nversion=1.0\nconn_type=http\nconn_port=8080\n");
    tovutest::WriteFile("/etc/portforward/rule.conf", Rules(count, true));
    tovutest::SimRouter router;
    tovutest::SimRouterOptions options;
    options.personality = "a";
    options.portSlots = kSlots;
    options.delayMs = kPageMs;
    options.state = Applied(count);
    if (!router.Start(options)) { return a; }
    TOVUPFApplyOptions apply = TOVUPF_APPLY_OPTIONS_INIT;
    apply.szRouter = "127.0.0.1";
    apply.szSrcIp = "192.168.1.10";
    TOVUPFApplyReport *report = nullptr;
    int rc = -1;
    a.seconds = Seconds([&] { rc = TOVUPFApplyRouter(&apply, &report); });
    a.ok = rc == TOVUPF_APPLY_OK && report != nullptr && report->nApplied == count;
    TOVUPFApplyReportFree(report);
    a.requests = router.Requests().size();
    Missing(router.TimedChanges(), &a);
    return a;
}

void BM_OneChangedRule(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<double> wholeTime, tableTime, wholeRequests, tableRequests, wholeMissing, tableMissing, longest;
    int round = 0;
    for (auto _ : state) {
        Apply whole, table;
        if (round++ % 2 == 0) {
            whole = Run("whole64", count);
            table = Run("table64", count);
        } else {
            table = Run("table64", count);
            whole = Run("whole64", count);
        }
        if (!whole.ok || !table.ok) {
            state.SkipWithError("an apply failed");
            return;
        }
        wholeTime.push_back(whole.seconds);
        tableTime.push_back(table.seconds);
        wholeRequests.push_back(static_cast<double>(whole.requests));
        tableRequests.push_back(static_cast<double>(table.requests));
        wholeMissing.push_back(whole.missing);
        tableMissing.push_back(table.missing);
        longest.push_back(whole.longest);
        state.SetIterationTime(table.seconds);
    }
    const std::string what = std::to_string(count) + " rule" + (count == 1 ? "" : "s") + ", one changed, " +
                             std::to_string(kPageMs) + " ms a page";
    AddComparison(what + ": apply time", "only what changed", "whole sequence", tableTime, wholeTime, 1.0);
    char line[512];
    std::snprintf(line, sizeof line, "%s: requests: only what changed %.0f, whole sequence %.0f, ratio %.3f",
                  what.c_str(), Median(tableRequests), Median(wholeRequests), Median(tableRequests) / Median(wholeRequests));
    Notes().push_back(line);
    std::snprintf(line, sizeof line,
                  "%s: forwards that stay missing for %.3f s in all (longest %.3f s) with the whole sequence, "
                  "%.3f s with only what changed", what.c_str(), Median(wholeMissing), Median(longest),
                  Median(tableMissing));
    Notes().push_back(line);
}
BENCHMARK(BM_OneChangedRule)->Arg(1)->Arg(10)->Arg(50)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    if (!InstallModels()) {
        std::fprintf(stderr, "cannot install the models\n");
        return 1;
    }
    return FinishBenchmarks();
}
