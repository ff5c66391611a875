// Default gateway from the kernel's IPv4 routing table.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <tovu/netsdk.h>

namespace {

constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY

}  // namespace

extern "C" TOVU_NETSDK_API int TOVUNetDefaultGatewayGet(char *szBuf, int nSize) {
    if (szBuf == nullptr || nSize < 1) { return -1; }
    FILE *routes = std::fopen("/proc/net/route", "re");
    if (routes == nullptr) { return -1; }

    char line[512];
    bool found = false;
    unsigned long bestMetric = ULONG_MAX;
    in_addr best {};
    // The first line is the column header.
    if (std::fgets(line, sizeof line, routes) != nullptr) {
        while (std::fgets(line, sizeof line, routes) != nullptr) {
            char iface[64];
            unsigned destination = 0;
            unsigned gateway = 0;
            unsigned flags = 0;
            int refs = 0;
            int use = 0;
            unsigned long metric = 0;
            unsigned mask = 0;
            if (std::sscanf(line, "%63s %x %x %x %d %d %lu %x", iface, &destination, &gateway, &flags, &refs, &use,
                            &metric, &mask) != 8) {
                continue;
            }
            if (destination != 0 || mask != 0 || (flags & kRouteGateway) == 0) { continue; }
            // With several default routes the kernel uses the one of lowest metric.
            if (!found || metric < bestMetric) {
                // The kernel prints the address word as it lies in memory, in network order.
                best.s_addr = static_cast<in_addr_t>(gateway);
                bestMetric = metric;
                found = true;
            }
        }
    }
    std::fclose(routes);
    if (!found) { return -1; }

    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &best, dotted, sizeof dotted) == nullptr) { return -1; }
    if (std::strlen(dotted) >= static_cast<std::size_t>(nSize)) { return -1; }
    std::memcpy(szBuf, dotted, std::strlen(dotted) + 1);
    return 0;
}
