// The apply lock (TOVUPFLockAcquire) with the reason of a failure, for callers that report it.
#pragma once

#include <functional>

#include "lib/internal/failure.h"

namespace tovu {

// Takes the lock, waiting up to waitSeconds (negative: the administrator's bound); 0, or -1
// with *why saying what stood in the way, also logged: another taker (kBusy), or something at
// the lock's path that is no lock file (kIo). waiting, when given, is told once, with the bound,
// when another holds the lock and the wait begins.
int AcquireLock(int waitSeconds, Failure *why, const std::function<void(int seconds)> &waiting = {});

}  // namespace tovu
