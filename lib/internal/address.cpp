#include "lib/internal/address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovu {

std::string LocalAddressTowards(const std::string &router, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 80));
    if (inet_pton(AF_INET, router.c_str(), &to.sin_addr) != 1) { return {}; }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) { return {}; }
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char text[INET_ADDRSTRLEN] = {};
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
              getsockname(s, reinterpret_cast<sockaddr *>(&me), &len) == 0 &&
              inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) != nullptr;
    close(s);
    return ok ? text : "";
}

}  // namespace tovu
