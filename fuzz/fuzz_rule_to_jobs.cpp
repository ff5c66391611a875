// One rule's port lists cut into jobs for several kinds of router pages. Input lines: the
// rule's s_port, then its r_port.
#include <cstring>
#include <string>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;
using tovufuzz::Node;

namespace {

struct Desc {
    HashNode *head;
    bool expands;   // ranges become one job per port
    bool declares;  // some page takes something
};

HashNode *Pages(std::initializer_list<std::pair<const char *, const char *>> port,
                std::initializer_list<std::pair<const char *, const char *>> range) {
    HashNode *head = Node("router", {{"router type", "web"}});
    TOVUPFHashNodeAppend(&head, Node("PF port page", port));
    TOVUPFHashNodeAppend(&head, Node("PF range page", range));
    return head;
}

// Kept for the life of the process (never destroyed, so still reachable at the leak check).
const std::vector<Desc> &Descriptions() {
    static const auto *all = new std::vector<Desc>{
        {Pages({{"support port", "multi"}}, {{"support range", "single"}}), false, true},
        {Pages({{"support port", "single"}}, {}), true, true},
        {Pages({{"support port", "multi"}, {"support range", "multi"}, {"support mix port and range", "yes"},
                {"token delimiter", ";"}, {"range delimiter", ":"}},
               {}),
         false, true},
        {Pages({{"support range", "multi"}}, {{"support port", "single"}}), false, true},
        {Pages({{"support port", "single"}, {"range delimiter", " to "}},
               {{"support range", "multi"}, {"token delimiter", "+"}, {"range delimiter", "~~"}}),
         false, true},
        {Pages({{"support port", "none"}}, {{"support range", "none"}}), false, false},
    };
    return *all;
}

// Expanding ranges makes a job per port; beyond this the run only grows slower.
constexpr int kMaxExpandedPorts = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto lines = tovufuzz::Lines(data, size);
    if (lines.size() < 2) { return 0; }
    HashNode *rule = Node("7", {{"enabled", "1"}, {"s_port", lines[0].c_str()}, {"r_port", lines[1].c_str()}, {"protocol name", "tcp"},
                                {"s_ip", "192.168.1.20"}});
    const bool manyPorts = TOVUPFCountPortNum(lines[0].c_str()) > kMaxExpandedPorts;

    for (const Desc &d : Descriptions()) {
        if (d.expands && manyPorts) { continue; }
        // An existing job stays first: new jobs go to the end of the list.
        HashNode *jobs = Node("login");
        int rc = TOVUPFRuleToJobList(d.head, rule, &jobs);
        Check(rc == 0 || rc == -1, "result out of range");
        Check(jobs != nullptr && std::strcmp(jobs->szName, "login") == 0, "the list's first job was replaced");
        Check(lines[0] == TLIBCSzHashGetValue(rule->pHash, "s_port") &&
                  lines[1] == TLIBCSzHashGetValue(rule->pHash, "r_port"),
              "the rule was changed");
        if (!d.declares) { Check(rc == -1 && jobs->pNext == nullptr, "jobs made for pages that take nothing"); }
        for (const HashNode *job = jobs->pNext; job != nullptr; job = job->pNext) {
            Check(std::strcmp(job->szName, "PF add port") == 0 || std::strcmp(job->szName, "PF add range") == 0,
                  std::string("unexpected job ") + job->szName);
            const char *src = job->pHash != nullptr ? TLIBCSzHashGetValue(job->pHash, "s_port") : nullptr;
            const char *dst = job->pHash != nullptr ? TLIBCSzHashGetValue(job->pHash, "r_port") : nullptr;
            Check(src != nullptr && dst != nullptr && *src != '\0', "job without its ports");
            Check(std::strlen(src) <= 1023 && std::strlen(dst) <= 1023, "job ports longer than 1023");
            Check(TLIBCSzHashGetValue(job->pHash, "s_ip") != nullptr, "job lost the rule's keys");
            if (d.expands) { Check(std::strpbrk(src, ",-") == nullptr, "expanded job holds more than one port"); }
        }
        TOVUPFConfFree(jobs);
    }
    TOVUPFConfFree(rule);
    return 0;
}
