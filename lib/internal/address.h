// Addresses: the one check of a dotted IPv4 address (header-only, so pfctl checks what the
// library checks) and the address this machine reaches a router from.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <string_view>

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

// This machine's address towards router (a dotted IPv4 address), as the routing table picks it
// for port; empty when there is no route. Connecting a datagram socket sends nothing.
std::string LocalAddressTowards(const std::string &router, int port);

}  // namespace tovu
