// The router a call is about and its way in.
#pragma once

#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"
#include "lib/internal/holders.h"
#include "portmap/portmap.h"

namespace tovu::road {

// The sections that hold keys, read without deciphering any password: what the choice of a
// router may go by when another router's password no longer deciphers.
std::vector<std::string> RouterNames();

// The router a call is about: the one named, else the only one set up, else the default
// gateway. A TOVUPF_ROUTER_* value; *chosen is set when it is 0 or above.
int ChooseRouter(const char *named, std::string *chosen);

// "web", "upnp", "natpmp", "pcp" or "auto", from the section's "method" or its defaults.
std::string MethodOf(const HashNode *router);
bool IsProtocolMethod(const std::string &method);

// The router asked for, or the default gateway; false (with why, when given) when neither is known.
bool RouterAddress(const char *szRouter, std::string *out, Failure *why = nullptr);

// The router's section of router.conf, or an empty section of that name when it has none.
HashChain RouterSection(const std::string &ip);

// The method the newest of our records of ip was made by, else what its section says.
std::string MethodFor(const HashNode *section, const std::vector<portmap::Mapping> &ours);

// The router's IPv6 address on the LAN: its section's "router_ip6", else the gateway of the IPv6
// default route, but only for the IPv4 default gateway (the one box both routes most likely
// lead to): another router's pinholes must never go to whichever router routes IPv6. Empty when
// neither is known.
std::string Router6Of(const HashNode *section);

}  // namespace tovu::road
