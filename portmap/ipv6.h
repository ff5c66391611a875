// The router's IPv6 address, as pinholes need it. This appliance's own IPv6 addresses are the
// core's (lib/internal/address.h).
#pragma once

#include <string>

#include "lib/internal/address.h"

namespace tovu::portmap {

// The router's own IPv6 address on the LAN: the section's "router_ip6", else the gateway of the
// IPv6 default route ("fe80::1%eth0" for a link-local one). Empty when there is none.
std::string RouterAddress6(const std::string &configured);

}  // namespace tovu::portmap
