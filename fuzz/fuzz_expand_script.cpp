// Counter expansion of a script section followed by the pruning of copies for jobs that do not
// exist. Input: "jobs index job-kind" on the first line, the section's lines after it.
#include <cstdlib>
#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;
using tovufuzz::Node;

namespace {

constexpr const char *kJobs[] = {"PF add port", "PF add range", "PF delete port", "PF delete range", "login", "logout"};
constexpr const char *kPorts[][2] = {{"80", "8080"}, {"443", "443"}, {"100-110", "200-210"}, {"21,22", "2121,2222"}};
// Copies per counter are many thousands at most; a line with more counters than this multiplies
// them into work that proves nothing more.
constexpr std::size_t kMaxCounters = 3;

struct World {
    HashNode *gateway;
    HashNode *desc;
};

const World &TheWorld() {
    static const World world = [] {
        std::strcpy(gRouterVar.szSrcIp, "192.168.1.20");
        World w{};
        w.gateway = Node("192.168.1.1", {{"conn_type", "http"}, {"conn_port", "80"}});
        w.desc = Node("router", {{"default user", "admin"}, {"default pass", "admin"}});
        TOVUPFHashNodeAppend(&w.desc, Node("PF port page", {{"max rule", "6"}, {"tcp_udp", "3"}}));
        TOVUPFHashNodeAppend(&w.desc, Node("PF range page", {{"max rule", "4"}}));
        return w;
    }();
    return world;
}

std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) { ++n; }
    return n;
}

// A counter in the query of a request line, which the next expansion would act on.
bool HoldsCounter(const SzList *lines) {
    for (int i = 0; i < lines->nItem; ++i) {
        const char *line = TLIBCSzListGet(lines, i);
        const char *query = line != nullptr ? std::strchr(line, '?') : nullptr;
        if (query != nullptr && std::strstr(query, "${num") != nullptr) { return true; }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const World &world = TheWorld();
    auto lines = tovufuzz::Lines(data, size);
    if (lines.size() < 2) { return 0; }
    for (const auto &l : lines) {
        if (Count(l, "${num") > kMaxCounters) { return 0; }
    }
    char *end = nullptr;
    const unsigned jobs = 1 + static_cast<unsigned>(std::strtoul(lines[0].c_str(), &end, 10) % 8);
    const int index = static_cast<int>(std::strtol(end, &end, 10));
    const unsigned kind = static_cast<unsigned>(std::strtoul(end, nullptr, 10));

    HashNode *chain = nullptr;
    for (unsigned i = 0; i < jobs; ++i) {
        const auto &ports = kPorts[i % std::size(kPorts)];
        TOVUPFHashNodeAppend(&chain, Node(kJobs[kind % std::size(kJobs)], {{"enabled", "1"},
                                                                           {"s_port", ports[0]},
                                                                           {"r_port", ports[1]},
                                                                           {"protocol name", "tcp"}}));
    }
    ListNode *section = TOVUPFListNodeNew(kJobs[kind % std::size(kJobs)]);
    Check(section != nullptr, "no section node");
    section->pList = TLIBCSzListAlloc(1024);
    Check(section->pList != nullptr, "no line list");
    for (std::size_t i = 1; i < lines.size(); ++i) { TLIBCSzListPush(&section->pList, lines[i].c_str()); }

    // The runner prepares each job of the list in turn on the same section.
    int jobIndex = index;
    for (const HashNode *job = chain; job != nullptr; job = job->pNext, ++jobIndex) {
        // Counters left after a preparation (a parameter with two, or one that a copy's value
        // completes) are expanded again for the next job, multiplying every copy: a known
        // fault with its own regression test, so the first preparation is where it stops here.
        if (job != chain && HoldsCounter(section->pList)) { break; }
        TOVUPFExpandScript(&section->pList, job, jobIndex, world.desc);
        Check(section->pList != nullptr, "expansion lost the line list");
        TOVUPFRemoveReduant(&section->pList, job, jobIndex, world.gateway, world.desc);
        Check(section->pList != nullptr, "pruning lost the line list");
        for (int i = 0; i < section->pList->nItem; ++i) {
            Check(TLIBCSzListGet(section->pList, i) != nullptr, "a line of the section is missing");
        }
    }
    TOVURouterScriptFree(section);
    TOVUPFConfFree(chain);
    return 0;
}
