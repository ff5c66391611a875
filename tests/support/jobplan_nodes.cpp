/*
 * Turns plain lists of sections into the library's linked HashNode chains, and turns job chains
 * back into values that tests can compare and print. BuildChain hands ownership to the returned
 * Chain; ViewJobs only reads a chain and copies its strings.
 */
#include "support/jobplan_nodes.h"

#include <cstdio>
#include <cstdlib>

#include <tovu/core.h>

namespace tovutest {

Chain BuildChain(const std::vector<Section> &sections) {
    HashNode *head = nullptr;
    HashNode **end = &head;
    for (const Section &section : sections) {
        HashNode *node = TOVUPFHashNodeNew(nullptr, section.name.c_str());
        if (node == nullptr || node->pHash == nullptr) {
            std::fprintf(stderr, "cannot build section %s\n", section.name.c_str());
            std::abort();
        }
        for (const auto &[key, value] : section.keys) {
            if (TLIBCSzHashSetValue(&node->pHash, key.c_str(), value.c_str()) != 0) { std::abort(); }
        }
        *end = node;
        // end is the link to fill next, so order is kept and the first node needs no special case;
        // without sections the chain is null.
        end = &node->pNext;
    }
    return Chain(head);
}

void PrintTo(const JobView &job, std::ostream *os) {
    *os << "{\"" << job.name << "\", s_port \"" << job.sPort << "\", r_port \"" << job.rPort << "\"}";
}

std::vector<JobView> ViewJobs(const HashNode *head) {
    std::vector<JobView> jobs;
    for (const HashNode *node = head; node != nullptr; node = node->pNext) {
        const char *s = tovu::Value(node, "s_port");
        const char *r = tovu::Value(node, "r_port");
        // The marker tells a missing key from one with an empty value.
        jobs.push_back({node->szName, s != nullptr ? s : "<none>", r != nullptr ? r : "<none>"});
    }
    return jobs;
}

}  // namespace tovutest
