// What a rule asks for and whether it can be asked at all, read alike whichever way reaches the
// router: ports a router can take, a host in the one dotted form, a name and a protocol text that
// cannot break a section or a log line, no outside port asked for twice.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/address.h"

namespace tovu {

// A whole number from 1 to 65535, digits only.
bool IsPortNumber(std::string_view text, int *port);

struct PortItem {
    int low = 0;
    int high = 0;
    bool range = false;
};

// A port list as the rules hold it: items between commas (empty ones ignored), each a port or
// "low-high" in either order. Anything else is refused with the reason.
bool ParsePorts(std::string_view text, std::vector<PortItem> *items, std::string *why);

// Rule names are section names and show in logs and reports, never in a request: refuse only
// what could break a section header or forge a log line (control bytes, "]", a leading "[",
// bytes that are not UTF-8).
bool IsSafeName(std::string_view name);

// One entry of a rule's port lists: the ports on the router's side ("r_port") and where they go
// on the host's side ("s_port"), as many of each.
struct PortSpan {
    int outsideLow = 0;
    int outsideHigh = 0;
    int insideLow = 0;
    bool range = false;
};

// What one rule asks the router for, read the one way every way to the router reads it: its
// outside ports, per protocol, forwarded to host.
struct RuleAsk {
    bool tcp = false;
    bool udp = false;
    std::string host;
    std::vector<PortSpan> spans;  // in the rule's order

    const char *ProtoName() const { return tcp && udp ? "all" : tcp ? "tcp" : "udp"; }
    // Forwards asked for: one per outside port and protocol.
    long Forwards() const;
};

// Reads a rule: the protocol text by its first letters ("tcp...", "udp...", anything else both),
// every entry of s_port and r_port a whole port number or a range of them (empty entries
// ignored), the two lists paired entry by entry, the host s_ip or else ownAddress (this
// machine's), in the one dotted IPv4 form. False with the reason when the rule cannot be sent as
// it stands, or when a value could change what a request line or a section says; ask then holds
// what could be read before (the protocols, the host).
bool ReadRule(const HashNode *rule, const char *ownAddress, RuleAsk *ask, std::string *why);

// The outside ports of one router, taken by its rules one after the other: two rules cannot both
// hold one port and protocol.
class OutsidePorts {
public:
    // Takes the ask's ports for rule; false (taking none) when an earlier rule holds one of them,
    // with why naming it.
    bool Take(const RuleAsk &ask, const std::string &rule, std::string *why);

private:
    struct Held {
        int high;
        std::size_t rule;  // into rules_
    };
    // Per protocol, held spans by their lowest port; they never overlap.
    std::map<int, Held> tcp_, udp_;
    std::vector<std::string> rules_;
};

}  // namespace tovu
