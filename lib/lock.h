// The apply lock (TOVUPFLockAcquire) with the reason of a failure, for callers that report it.
#pragma once

#include "lib/internal/failure.h"

namespace tovu {

// Takes the lock, waiting up to waitSeconds (negative: the administrator's bound); 0, or -1
// with *why saying what stood in the way, also logged: another taker (kBusy), or something at
// the lock's path that is no lock file (kIo).
int AcquireLock(int waitSeconds, Failure *why);

}  // namespace tovu
