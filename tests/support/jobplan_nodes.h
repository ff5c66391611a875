// Section chains built in memory for job-planner tests: router descriptions, rules, job lists.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/holders.h"

namespace tovutest {

using Keys = std::vector<std::pair<std::string, std::string>>;

struct Section {
    std::string name;
    Keys keys;
};

struct ChainFree {
    void operator()(HashNode *head) const { TOVUPFConfFree(head); }
};
using Chain = std::unique_ptr<HashNode, ChainFree>;

// The sections in order, each with a table of its keys. Aborts the test binary when the
// library cannot build a node.
Chain BuildChain(const std::vector<Section> &sections);

// A job as the tests compare it: its name and its two port lists.
struct JobView {
    std::string name;
    std::string sPort;
    std::string rPort;
    bool operator==(const JobView &) const = default;
};
void PrintTo(const JobView &job, std::ostream *os);

std::vector<JobView> ViewJobs(const HashNode *head);

}  // namespace tovutest
