// The router's IPv6 address from the default route.
#include "portmap/ipv6.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>

namespace tovu::portmap {

// Returns a configured address unchecked, else scans the kernel's IPv6 route table and formats the
// gateway of the first default route that has one, whatever its metric.
std::string RouterAddress6(const std::string &configured) {
    if (!configured.empty()) { return configured; }
    std::ifstream routes("/proc/net/ipv6_route");
    std::string dest, destLen, src, srcLen, hop, metric, ref, use, flags, dev;
    while (routes >> dest >> destLen >> src >> srcLen >> hop >> metric >> ref >> use >> flags >> dev) {
        // An all-zero hop means no gateway; the 32-digit check keeps the loop below inside the
        // string.
        if (destLen != "00" || dest != std::string(32, '0') || hop == std::string(32, '0') || hop.size() != 32) {
            continue;
        }
        in6_addr a{};
        for (int i = 0; i < 16; ++i) {
            unsigned v = 0;
            // Two hex digits per byte: "fe80..." gives 0xfe, then 0x80.
            std::sscanf(hop.c_str() + 2 * i, "%2x", &v);
            a.s6_addr[i] = static_cast<uint8_t>(v);
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &a, text, sizeof text);
        // A link-local address is ambiguous without its interface.
        return IN6_IS_ADDR_LINKLOCAL(&a) ? std::string(text) + "%" + dev : std::string(text);
    }
    return {};
}

}  // namespace tovu::portmap
