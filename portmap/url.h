// The one reading of an http:// address with a numeric host that the IGD code takes (an IGD's
// description and control addresses, the "upnp_url" setting). Header-only, so pfctl refuses
// exactly what the library would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "lib/internal/address.h"

namespace tovu::portmap {

// host, port (80 when none is given) and path (at least "/") of url; false for anything else:
// another scheme, a name or userinfo in place of the address, an empty or out-of-range port, a
// line break or blank in the path. An IPv6 host is written "[addr]" (a link-local one may name
// its link after "%25") and comes back without the brackets.
inline bool SplitUrl(const std::string &url, std::string *host, int *port, std::string *path) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) { return false; }
    std::size_t start = scheme.size();
    std::size_t slash = url.find('/', start);
    std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    *port = 80;
    std::string name = authority, rest;
    const bool v6 = !authority.empty() && authority[0] == '[';
    if (v6) {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) { return false; }
        name = authority.substr(1, close - 1);
        if (std::size_t pct = name.find("%25"); pct != std::string::npos) {
            name = name.substr(0, pct) + "%" + name.substr(pct + 3);
        }
        rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') { return false; }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        name = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    if (!rest.empty()) {
        std::string p = rest.substr(1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) { return false; }
        *port = std::stoi(p);
    }
    if (*port < 1 || *port > 65535) { return false; }
    if (v6) {
        in6_addr a6{};
        if (inet_pton(AF_INET6, name.substr(0, name.find('%')).c_str(), &a6) != 1) { return false; }
    } else if (!IsDottedIpv4(name)) {
        return false;
    }
    *host = name;
    return path->find_first_of("\r\n ") == std::string::npos;
}

}  // namespace tovu::portmap
