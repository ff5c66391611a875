// The kinds of outside address a router may report, and what each means for the appliance.
#include "portmap/address.h"

#include <arpa/inet.h>

#include <cstdint>

#include <tovu/portforward.h>

namespace tovu::portmap {

namespace {

struct Range {
    uint32_t net;
    int bits;
    AddressKind kind;
};

constexpr uint32_t Ip(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
}

// First match wins.
constexpr Range kRanges[] = {
    {Ip(0, 0, 0, 0), 8, AddressKind::kNone},         // "this network": no address yet
    {Ip(10, 0, 0, 0), 8, AddressKind::kPrivate},
    {Ip(100, 64, 0, 0), 10, AddressKind::kShared},   // the providers' carrier-grade NAT
    {Ip(127, 0, 0, 0), 8, AddressKind::kPrivate},
    {Ip(169, 254, 0, 0), 16, AddressKind::kLinkLocal},
    {Ip(172, 16, 0, 0), 12, AddressKind::kPrivate},
    {Ip(192, 0, 0, 0), 24, AddressKind::kPrivate},
    {Ip(192, 0, 2, 0), 24, AddressKind::kPrivate},
    {Ip(192, 168, 0, 0), 16, AddressKind::kPrivate},
    {Ip(198, 18, 0, 0), 15, AddressKind::kPrivate},
    {Ip(198, 51, 100, 0), 24, AddressKind::kPrivate},
    {Ip(203, 0, 113, 0), 24, AddressKind::kPrivate},
    {Ip(224, 0, 0, 0), 3, AddressKind::kPrivate},    // multicast and 240/4
};

}  // namespace

AddressKind KindOf(const std::string &address) {
    in_addr a{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &a) != 1) { return AddressKind::kNone; }
    uint32_t v = ntohl(a.s_addr);
    for (const Range &r : kRanges) {
        uint32_t mask = r.bits == 0 ? 0 : ~0u << (32 - r.bits);
        if ((v & mask) == r.net) { return r.kind; }
    }
    return AddressKind::kPublic;
}

const char *KindName(AddressKind kind) {
    switch (kind) {
    case AddressKind::kPublic: return "public";
    case AddressKind::kPrivate: return "private";
    case AddressKind::kShared: return "shared";
    case AddressKind::kLinkLocal: return "link-local";
    case AddressKind::kNone: break;
    }
    return "none";
}

int KindCode(AddressKind kind) {
    switch (kind) {
    case AddressKind::kPublic: return TOVUPF_OUTSIDE_PUBLIC;
    case AddressKind::kPrivate: return TOVUPF_OUTSIDE_PRIVATE;
    case AddressKind::kShared: return TOVUPF_OUTSIDE_SHARED;
    case AddressKind::kLinkLocal: return TOVUPF_OUTSIDE_LINK_LOCAL;
    case AddressKind::kNone: break;
    }
    return TOVUPF_OUTSIDE_NONE;
}

std::string KindMeaning(AddressKind kind, const std::string &address) {
    const std::string help = "What can help: a public address from the provider (or the router in front of this "
                             "one passing it on), IPv6, or a relay.";
    switch (kind) {
    case AddressKind::kPublic:
        return "the router's outside address " + address + " is public: forwards on it can be reached from the internet";
    case AddressKind::kPrivate:
        return "the router's outside address " + address +
               " is private: another router or the provider's NAT stands between it and the internet, so no "
               "forward on this router makes the appliance reachable from outside. " + help;
    case AddressKind::kShared:
        return "the router's outside address " + address +
               " is in the providers' shared space 100.64.0.0/10: the provider's own NAT (carrier-grade NAT) stands "
               "between it and the internet, so no forward on this router makes the appliance reachable from "
               "outside. " + help;
    case AddressKind::kLinkLocal:
        return "the router's outside address " + address +
               " is link-local: the router has no address from its provider, so nothing outside can reach it. " + help;
    case AddressKind::kNone: break;
    }
    return "the router reports no outside address: it has none from its provider, or another NAT in front of it "
           "hides it, so no forward on this router makes the appliance reachable from outside. " + help;
}

Outside Learned(const std::string &said) {
    Outside o;
    o.learned = true;
    for (char c : said.substr(0, 45)) {
        // Shown in reports and logs: only what an address can hold.
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':') {
            o.address += c;
        }
    }
    o.kind = KindOf(o.address);
    return o;
}

}  // namespace tovu::portmap
