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
