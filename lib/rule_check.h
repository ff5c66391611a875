// What a rule must hold before any request is made of it: ports a page can take, a host in the
// one dotted form, a name that cannot break a section or a log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tovu/portforward.h>

namespace tovu {

// Exactly the dotted IPv4 form inet_ntop writes (no leading zeros, no short forms).
bool IsDottedIpv4(std::string_view text);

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

// Whether the rule's own values can be sent as they are; false with the reason when not.
// ownAddress is this machine's address, the host of a rule without "s_ip".
bool CheckRule(const HashNode *rule, const char *ownAddress, std::string *why);

}  // namespace tovu
