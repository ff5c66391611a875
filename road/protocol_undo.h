// Taking a mapping or pinhole of ours away from the router that holds it, by the method that
// made it: when a router's method changes, and when the rules no longer go to a router at all.
#pragma once

#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"
#include "portmap/portmap.h"
#include "road/records.h"

namespace tovu::road {

class Undo {
public:
    // router: the section of the router that holds the records (an empty one of its name when it
    // has none); router6 its IPv6 address where known; reached: its IGD, already open, or null.
    // Every exchange ends by deadlineMs (MonotonicMs).
    Undo(const HashNode *router, const portmap::Settings &settings, long long deadlineMs, std::string router6,
         portmap::Igd *reached = nullptr);
    // True once the router no longer holds s (removed, or found gone); false with why. A record
    // still asking is taken away all the same: the router may hold it.
    bool Remove(const portmap::Mapping &s, Failure *why);

private:
    int Budget(int exchangeMs) const;
    portmap::Igd *OpenIgd(Failure *why);

    const HashNode *router_;
    std::string ip_;
    const portmap::Settings &settings_;
    long long deadline_;
    std::string router6_;
    std::string appliance_ = portmap::ApplianceId();
    portmap::Igd *reached_;
    portmap::Igd own_;
    bool tried_ = false;
    Failure openFailed_;
};

// Whether an IGD's pinhole id is one: a 16-bit number, which alone can be updated or closed.
bool PinholeIdOk(const std::string &id);

// Whether a record's lease has run out by now: the router dropped it by itself.
bool Lapsed(const portmap::Mapping &m);

// Our records on routers other than applied whose rules no longer go there (the rule names
// another router now, or is gone; the router is no longer set up; the default gateway, that
// rules without a router follow, is another one): each removed from the router that holds it,
// or kept in our record while that router cannot be reached, for a later run to try again.
// Counted and said in report. Call holding the apply lock.
void UndoMovedAway(const std::string &applied, const TOVUPFApplyOptions &options, ApplyResult *report);

}  // namespace tovu::road
