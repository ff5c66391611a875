#include "lib/internal/address.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/internal/holders.h"

namespace tovu {

namespace {

constexpr int kDumpMs = 1000;

bool Global(const in6_addr &a) { return (a.s6_addr[0] & 0xe0) == 0x20; }          // 2000::/3
bool UniqueLocal(const in6_addr &a) { return (a.s6_addr[0] & 0xfe) == 0xfc; }     // fc00::/7
bool LinkLocal(const in6_addr &a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

}  // namespace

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

std::vector<OwnAddress6> OwnAddresses6() {
    std::vector<OwnAddress6> out;
    Fd s;
    s.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s.fd < 0) { return out; }
    struct {
        nlmsghdr h;
        ifaddrmsg m;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETADDR;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.m.ifa_family = AF_INET6;
    if (send(s.fd, &req, sizeof req, 0) < 0) { return out; }
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, kDumpMs) <= 0) { return out; }
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n <= 0) { return out; }
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) { return out; }
            if (h->nlmsg_type != RTM_NEWADDR) { continue; }
            auto *m = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
            if (m->ifa_family != AF_INET6) { continue; }
            unsigned flags = m->ifa_flags;
            const in6_addr *addr = nullptr;
            int len = static_cast<int>(IFA_PAYLOAD(h));
            for (auto *a = IFA_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) == sizeof(in6_addr)) {
                    addr = static_cast<const in6_addr *>(RTA_DATA(a));
                } else if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) == sizeof(uint32_t)) {
                    std::memcpy(&flags, RTA_DATA(a), sizeof(uint32_t));
                }
            }
            if (addr == nullptr) { continue; }
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, addr, text, sizeof text);
            OwnAddress6 o;
            o.address = text;
            o.temporary = (flags & IFA_F_TEMPORARY) != 0;
            o.deprecated = (flags & IFA_F_DEPRECATED) != 0;
            o.tentative = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0;
            out.push_back(o);
        }
    }
}

bool PinholeAddressOk(const std::string &address, std::string *why) {
    in6_addr a{};
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1) {
        *why = "\"" + address + "\" is not an IPv6 address";
        return false;
    }
    if (LinkLocal(a)) {
        *why = address + " is link-local (fe80::/10): nothing outside the link reaches it";
        return false;
    }
    if (UniqueLocal(a)) {
        *why = address + " is a unique local address (fc00::/7): it is not routed on the internet";
        return false;
    }
    if (!Global(a)) {
        *why = address + " is not a global unicast address (2000::/3)";
        return false;
    }
    char canon[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, canon, sizeof canon);
    for (const OwnAddress6 &o : OwnAddresses6()) {
        if (o.address != canon) { continue; }
        if (o.temporary) {
            *why = address + " is a temporary (privacy) address that is replaced now and then: open the stable "
                             "one (--ip6 auto)";
            return false;
        }
        if (o.tentative) {
            *why = address + " is not usable yet (duplicate address detection)";
            return false;
        }
        return true;
    }
    *why = address + " is not an address of this appliance: a pinhole is asked from the very address it opens";
    return false;
}

std::string StableGlobal6(std::string *why) {
    for (const OwnAddress6 &o : OwnAddresses6()) {
        std::string reason;
        if (!o.deprecated && PinholeAddressOk(o.address, &reason)) { return o.address; }
    }
    *why = "this appliance has no stable global IPv6 address";
    return {};
}

}  // namespace tovu
