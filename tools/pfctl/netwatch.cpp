// Netlink route messages: addresses (IPv4, IPv6) and routes added or removed. Their content is
// not read; the caller looks again at what it depends on.
#include "netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/internal/clock.h"

namespace pfctl {

namespace {

// A burst (an address and its routes) arrives within this.
constexpr int kSettleMs = 300;
// A link that flaps without end still ends the burst: keep gets to its stop and its round.
constexpr long kMaxSettleMs = 2000;

}  // namespace

NetWatch::NetWatch() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) { return; }
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    me.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

NetWatch::~NetWatch() {
    if (fd_ >= 0) { close(fd_); }
}

void NetWatch::Drain() {
    char buf[16384];
    while (recv(fd_, buf, sizeof buf, 0) > 0) {}
}

bool NetWatch::Wait(int ms, int wake) {
    pollfd both[2] = {{wake, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(both, 2, ms) <= 0) { return false; }
    if (both[0].revents != 0) {
        char drain[64];
        while (read(wake, drain, sizeof drain) > 0) {}
    }
    if (both[1].revents == 0) { return false; }
    Drain();
    pollfd p{fd_, POLLIN, 0};
    // What follows at once belongs to the same change.
    const long settled = tovu::NowMs() + kMaxSettleMs;
    while (tovu::NowMs() < settled && poll(&p, 1, kSettleMs) > 0) { Drain(); }
    return true;
}

}  // namespace pfctl
