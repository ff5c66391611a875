// The protocol way as the rest of the road calls it.
#pragma once

#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "portmap/portmap.h"
#include "road/records.h"

namespace tovu::road {

// Result of ApplyByProtocol when method is "auto" and no protocol answered; nothing was sent.
constexpr int kNoProtocol = -100;

// Applies the enabled rules of rules (the router's own, in file order) to router by method
// ("upnp", "natpmp", "pcp" or "auto"), filling report (its rules are made here). Returns
// TOVUPF_APPLY_*, or kNoProtocol.
int ApplyByProtocol(const std::string &method, const HashNode *router, const HashNode *rules,
                    const TOVUPFApplyOptions &options, ApplyResult *report);

// Our records of the mappings made on router ip.
std::vector<portmap::Mapping> OursOf(const std::string &ip);
// The same; false (the reason logged) when the record cannot be read.
bool ReadOurs(const std::string &ip, std::vector<portmap::Mapping> *mine, std::string *why = nullptr);

// The lease a router's mappings are asked for: its section's "lease", else the settings'; 0 is
// "until removed", which NAT-PMP and PCP cannot grant (they are asked for kTimedLease then).
int LeaseAsked(const HashNode *router, const portmap::Settings &settings);
constexpr int kTimedLease = 7200;
// The lease a pinhole is asked for by method, for a router whose lease is lease: the IGD's
// firewall takes 1 to 86400 s; PCP pinholes the shortest lifetime a router takes, renewed by keep
// (the daemon refuses to remove one after its first renewal, so a short one lapses soon).
constexpr int kPcpPinholeSeconds = 120;
int PinholeLeaseFor(const std::string &method, int lease);

// Seconds on the wall clock, as the records' expiry times count them.
long long NowSeconds();

// The apply lock for as long as the holder lives, waited for within the administrator's bound.
struct LockHold {
    bool held = TOVUPFLockAcquire(-1) == 0;
    ~LockHold() {
        if (held) { TOVUPFLockRelease(); }
    }
};

}  // namespace tovu::road
