// The router's outside address and what it means for reaching the appliance: only a public
// address can be reached from the internet; a private or shared one means another NAT (the
// provider's) stands in front of the router, whatever its own table holds.
#pragma once

#include <string>

namespace tovu::portmap {

enum class AddressKind { kPublic, kPrivate, kShared, kLinkLocal, kNone };

// The kind of an IPv4 address as a router reports its outside address. Empty, unreadable,
// 0.0.0.0 and an address of another family are kNone; loopback, documentation, multicast and
// the other reserved ranges count as private (nothing outside routes to them either).
AddressKind KindOf(const std::string &address);
// "public", "private", "shared", "link-local", "none".
const char *KindName(AddressKind kind);
// What it means, in words, with what can help: for the report and the command line.
std::string KindMeaning(AddressKind kind, const std::string &address);

// The public TOVUPF_OUTSIDE_* code of a kind.
int KindCode(AddressKind kind);

// What one way in learned of the outside address.
struct Outside {
    bool learned = false;  // the router answered the question (an empty answer is "none")
    std::string address;   // as it said it, cut and cleaned; empty for none
    AddressKind kind = AddressKind::kNone;
};
Outside Learned(const std::string &said);

}  // namespace tovu::portmap
