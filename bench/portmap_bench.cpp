// 100 IGD mappings through the road (TOVUPFApplyRouter, which also lists the router's mappings,
// checks each port before adding it and reads each mapping back, with SOAP requests of its own)
// against a plain loop of the same actions through libminiupnpc's calls in one process, and
// against 100 runs of upnpc, on the real daemon in namespaces inside the sandbox. Every round
// starts from a router without mappings.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "bench/bench_support.h"
#include "support/files.h"

namespace {

using namespace tovubench;

// Times three ways of adding the same 100 TCP mappings to one router: Road through the library,
// Plain through direct libminiupnpc calls, and Upnpc through one process per mapping. main brings
// the router up, runs the benchmark and takes the router down again. Each round calls Clear before
// each way, and Held counts the mappings on the router after Road and after Upnpc. The port pairs
// come from Ext and In, so index k means the same mapping in all three.
constexpr int kMappings = 100;
constexpr int kRounds = 5;
constexpr const char *kRouter = "192.168.77.1";
constexpr const char *kSelf = "192.168.77.11";
constexpr const char *kUrl = "http://192.168.77.1:5000/rootDesc.xml";
// At most five digits of the process id are kept: process 1234567 gets the tag 34567. The router
// script receives the same tag for "up" and "down".
const std::string kTag = std::to_string(getpid() % 100000);
// Reads kTag while it is being initialised, so it must stay below it in this file.
const std::string kDir = "/var/tmp/pfbench" + kTag;

// Keeps the router's control URL and service type for as long as the object lives. The constructor
// reads the description straight from kUrl, without a search on the network, and the destructor
// frees the URLs only if that succeeded.
struct Igd {
    UPNPUrls urls{};
    IGDdatas data{};
    bool ok = false;
    Igd() {
        char lan[64] = {};
        ok = UPNP_GetIGDFromUrl(kUrl, &urls, &data, lan, sizeof lan) == 1;
    }
    ~Igd() {
        if (ok) { FreeUPNPUrls(&urls); }
    }
};

// External ports run from 20000 to 20099 and internal ones from 10000 to 10099, so k = 7 maps
// 20007 to 10007.
int Ext(int k) { return 20000 + k; }
int In(int k) { return 10000 + k; }

// Untimed: the router without our mappings, and our record without them.
void Clear() {
    Igd igd;
    for (int k = 0; k < kMappings; ++k) {
        // The result is ignored, because a port that has no mapping is a normal case here, as
        // before the first round.
        UPNP_DeletePortMapping(igd.urls.controlURL, igd.data.first.servicetype, std::to_string(Ext(k)).c_str(), "TCP",
                               nullptr);
    }
    unlink("/var/lib/portforward/portmap.state");
}

// Asks the router itself for each external port and counts the entries it finds, so the check does
// not depend on what the measured code reported.
int Held() {
    Igd igd;
    int n = 0;
    for (int k = 0; k < kMappings; ++k) {
        char client[40] = {}, port[8] = {}, desc[96] = {}, enabled[8] = {}, lease[20] = {};
        if (UPNP_GetSpecificPortMappingEntry(igd.urls.controlURL, igd.data.first.servicetype,
                                             std::to_string(Ext(k)).c_str(), "TCP", nullptr, client, port, desc,
                                             enabled, lease) == 0) {
            ++n;
        }
    }
    return n;
}

double Road() {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = kRouter;
    options.szSrcIp = kSelf;
    TOVUPFApplyReport *report = nullptr;
    int rc = 0;
    double t = Seconds([&] { rc = TOVUPFApplyRouter(&options, &report); });
    if (rc != TOVUPF_APPLY_OK) { std::fprintf(stderr, "road: %s\n", report != nullptr ? report->szError : "?"); }
    TOVUPFApplyReportFree(report);
    return t;
}

double Plain() {
    return Seconds([] {
        // Built inside the timed part, so fetching the router's description counts towards the
        // plain loop too.
        Igd igd;
        const char *ctl = igd.urls.controlURL;
        const char *st = igd.data.first.servicetype;
        char ext[40] = {};
        UPNP_GetExternalIPAddress(ctl, st, ext);
        // The number of mappings is not known in advance, so entries are read by index until a
        // call fails. On a router without mappings that is the first call, with index 0.
        for (int i = 0;; ++i) {
            char e[8], c[40], p[8], pr[8], d[96], en[8], r[72], l[20];
            if (UPNP_GetGenericPortMappingEntry(ctl, st, std::to_string(i).c_str(), e, c, p, pr, d, en, r, l) != 0) {
                break;
            }
        }
        for (int k = 0; k < kMappings; ++k) {
            std::string e = std::to_string(Ext(k)), in = std::to_string(In(k));
            char client[40] = {}, port[8] = {}, desc[96] = {}, enabled[8] = {}, lease[20] = {};
            // After Clear there should be nothing to find at this port; the answer is not used,
            // only the cost of the request counts.
            UPNP_GetSpecificPortMappingEntry(ctl, st, e.c_str(), "TCP", nullptr, client, port, desc, enabled, lease);
            std::string description = "tovu-portforward rule r" + std::to_string(k);
            UPNP_AddPortMapping(ctl, st, e.c_str(), in.c_str(), kSelf, description.c_str(), "TCP", nullptr, "3600");
            UPNP_GetSpecificPortMappingEntry(ctl, st, e.c_str(), "TCP", nullptr, client, port, desc, enabled, lease);
        }
    });
}

double Upnpc() {
    // Opened before the clock starts and shared by all 100 runs.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    double t = Seconds([&] {
        for (int k = 0; k < kMappings; ++k) {
            std::string in = std::to_string(In(k)), e = std::to_string(Ext(k));
            std::vector<std::string> args = {"upnpc", "-u", kUrl, "-e", "bench", "-a", kSelf, in, e, "tcp", "3600"};
            // These pointers lead into the strings of args, so args must stay unchanged until
            // RunProgram returns. The closing null marks the end of the argument array.
            std::vector<char *> argv;
            for (auto &a : args) { argv.push_back(a.data()); }
            argv.push_back(nullptr);
            RunProgram(Start::Spawn, "/usr/bin/upnpc", argv.data(), -1, null, null);
        }
    });
    close(null);
    return t;
}

void BM_HundredIgdMappings(benchmark::State &state) {
    std::string routerConf = std::string("[") + kRouter + "]\nmethod=upnp\nupnp_url=" + kUrl + "\n";
    std::string rules;
    for (int k = 0; k < kMappings; ++k) {
        // s_port is the internal port and r_port the external one: rule r7 gets s_port=10007 and
        // r_port=20007, the same pair the other two ways use.
        rules += "[r" + std::to_string(k) + "]\nenabled=1\ns_port=" + std::to_string(In(k)) +
                 "\nr_port=" + std::to_string(Ext(k)) + "\nprotocol name=tcp\n";
    }
    tovutest::WriteFile("/etc/portforward/router.conf", routerConf);
    tovutest::WriteFile("/etc/portforward/rule.conf", rules);
    std::vector<double> road, plain, upnpc;
    for (auto _ : state) {
        Clear();
        road.push_back(Road());
        if (Held() != kMappings) { state.SkipWithError("the road did not map every port"); }
        Clear();
        plain.push_back(Plain());
        Clear();
        upnpc.push_back(Upnpc());
        if (Held() != kMappings) { state.SkipWithError("upnpc did not map every port"); }
        // Only the library's time becomes the benchmark's own figure; the other two are kept for
        // the comparisons after the loop.
        state.SetIterationTime(road.back());
    }
    AddComparison("100 IGD mappings", "road", "plain libminiupnpc loop", road, plain, 1.05);
    AddComparison("100 IGD mappings", "road", "100 upnpc runs", road, upnpc, 1.0);
}

// The fixed iteration count gives each of the three ways one sample per round, five in a full run.
BENCHMARK(BM_HundredIgdMappings)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (!StartBenchmarks(&argc, argv)) { return 1; }
    if (access("/usr/sbin/miniupnpd", X_OK) != 0) {
        std::fprintf(stderr, "miniupnpd is not installed\n");
        return 1;
    }
    std::string out;
    if (tovutest::Run({"/bin/sh", PROTOCOL_ROUTER_SCRIPT, "up", kTag, kDir}, &out) != 0) {
        std::fprintf(stderr, "cannot start the router: %s\n", out.c_str());
        return 1;
    }
    // The exit code is held in rc so that the router is taken down before main returns, whatever
    // the outcome.
    int rc = FinishBenchmarks();
    tovutest::Run({"/bin/sh", PROTOCOL_ROUTER_SCRIPT, "down", kTag, kDir});
    return rc;
}
