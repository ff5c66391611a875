// Addresses: the one check of a dotted IPv4 address (header-only, so pfctl checks what the
// library checks), the address this machine reaches a router from, and its own IPv6 addresses
// as pinholes need them: only a stable global address is worth opening (a temporary one
// changes, a unique local or link-local one is not routed from outside), and every pinhole
// request goes out from the address it opens.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovu {

// Exactly the dotted IPv4 form inet_ntop writes (no leading zeros, no short forms).
inline bool IsDottedIpv4(std::string_view text) {
    if (text.empty() || text.size() > 15) { return false; }
    in_addr addr{};
    std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) { return false; }
    char back[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &addr, back, sizeof back) != nullptr && copy == back;
}

// A dotted IPv4 address that can name one LAN host a forward leads to: not "this network"
// (0.0.0.0/8), not the broadcast address, not multicast (224/4) nor reserved (240/4). The
// library's rule check and pfctl's --ip take the same ones.
inline bool IsHostAddress(std::string_view text) {
    if (!IsDottedIpv4(text)) { return false; }
    in_addr addr{};
    std::string copy(text);
    inet_pton(AF_INET, copy.c_str(), &addr);
    const unsigned first = ntohl(addr.s_addr) >> 24;
    return first != 0 && first < 224;
}

// This machine's address towards router (a dotted IPv4 address), as the routing table picks it
// for port; empty when there is no route. Connecting a datagram socket sends nothing.
std::string LocalAddressTowards(const std::string &router, int port);

struct OwnAddress6 {
    std::string address;
    bool temporary = false;   // a privacy address that is replaced now and then
    bool deprecated = false;  // being phased out
    bool tentative = false;   // not yet usable (duplicate address detection)
};
// This machine's IPv6 addresses with their flags, from the kernel (netlink).
std::vector<OwnAddress6> OwnAddresses6();

// The appliance's stable global address ("--ip6 auto"), or empty with the reason.
std::string StableGlobal6(std::string *why);

// Whether address may be opened by a pinhole of ours: a global, non-temporary address of this
// machine. False with the reason in words.
bool PinholeAddressOk(const std::string &address, std::string *why);

}  // namespace tovu
