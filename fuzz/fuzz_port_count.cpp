// Port lists as the user interface stores them: their port type, their port count, and the
// count of router entries and ports over a list of rules. Input: one rule per line, its s_port;
// a line beginning with "#" makes a rule that is switched off.
#include <string>
#include <string_view>

#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;
using tovufuzz::Node;

namespace {

// What the port type must be, worked out the plain way.
int ExpectedType(std::string_view ports) {
    int singles = 0;
    int ranges = 0;
    while (true) {
        std::size_t comma = ports.find(',');
        std::string_view item = ports.substr(0, comma);
        if (!item.empty()) { ++(item.find('-') != std::string_view::npos ? ranges : singles); }
        if (comma == std::string_view::npos) { break; }
        ports.remove_prefix(comma + 1);
    }
    int type = singles == 1 ? PF_PORT_SINGLE : singles > 1 ? PF_PORT_MULTI : 0;
    type |= ranges == 1 ? PF_RANGE_SINGLE : ranges > 1 ? PF_RANGE_MULTI : 0;
    if (singles > 0 && ranges > 0) { type |= PF_PORT_RANGE_MIX; }
    return type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto lines = tovufuzz::Lines(data, size);
    HashNode *rules = nullptr;
    int id = 0;
    for (const std::string &line : lines) {
        const bool off = !line.empty() && line[0] == '#';
        const std::string ports = off ? line.substr(1) : line;
        const int type = TOVUPFRulePortTypeGet(ports.c_str());
        // Longer lists are cut to 1023 characters first; only whole ones are compared here.
        if (ports.size() <= 1023 && ports.find('\0') == std::string::npos) {
            Check(type == ExpectedType(ports), "port type of \"" + ports + "\" is " + std::to_string(type) +
                                                   ", expected " + std::to_string(ExpectedType(ports)));
        }
        Check(TOVUPFCountPortNum(ports.c_str()) >= 0, "negative port count");
        TOVUPFHashNodeAppend(&rules, Node(std::to_string(id++).c_str(),
                                          {{"enabled", off ? "0" : "1"}, {"s_port", ports.c_str()}}));
    }
    const int entries = TLIBPFCountRuleConf(rules, 1);
    const int ports = TLIBPFCountRuleConf(rules, 0);
    // Both counts stop at the same rule; a range is one entry but at least one port.
    Check(entries >= 0 && entries <= ports, "entries " + std::to_string(entries) + " > ports " + std::to_string(ports));
    TOVUPFConfFree(rules);
    return 0;
}
