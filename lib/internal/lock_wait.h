// What a taker of the apply lock can know before it waits: how long it would wait at most, and
// whether another process holds the lock now, so that a wait is said before it begins. pfctl
// shares these with the lock.
#pragma once

namespace tovu {

// The administrator's bound on waiting for the lock, "pf_lock_wait" of the defaults file (30).
int LockWaitSeconds();

// Whether another open of the lock file holds it now. Only a look: nothing is made or taken,
// and a lock this process holds counts as another's (so a nested taker must not ask).
bool LockHeldElsewhere();

}  // namespace tovu
