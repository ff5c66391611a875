// The one reading of an http:// address with a numeric IPv4 host that the IGD code takes (an
// IGD's description and control addresses, the "upnp_url" setting). Header-only, so pfctl refuses
// exactly what the library would.
#pragma once

#include <string>

#include "lib/internal/address.h"

namespace tovu::portmap {

// host, port (80 when none is given) and path (at least "/") of url; false for anything else:
// another scheme, a name or userinfo in place of the address, an empty or out-of-range port, a
// line break or blank in the path.
inline bool SplitUrl(const std::string &url, std::string *host, int *port, std::string *path) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) { return false; }
    std::size_t start = scheme.size();
    std::size_t slash = url.find('/', start);
    std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    std::size_t colon = authority.rfind(':');
    *port = 80;
    if (colon != std::string::npos) {
        std::string p = authority.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) { return false; }
        *port = std::stoi(p);
        authority.resize(colon);
    }
    if (*port < 1 || *port > 65535 || !IsDottedIpv4(authority)) { return false; }
    *host = authority;
    return path->find_first_of("\r\n ") == std::string::npos;
}

}  // namespace tovu::portmap
