// This appliance's IPv6 addresses as pinholes need them: only a stable global address is worth
// opening (a temporary one changes, a unique local or link-local one is not routed from
// outside), and every pinhole request goes out from the address it opens.
#pragma once

#include <string>
#include <vector>

namespace tovu::portmap {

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

// The router's own IPv6 address on the LAN: the section's "router_ip6", else the gateway of the
// IPv6 default route ("fe80::1%eth0" for a link-local one). Empty when there is none.
std::string RouterAddress6(const std::string &configured);

}  // namespace tovu::portmap
