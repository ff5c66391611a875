// The apply lock (TOVUPFLockAcquire) with the reason of a failure, for callers that report it.
#pragma once

#include <string>

namespace tovu {

// Takes the lock, waiting up to waitSeconds (negative: the administrator's bound); 0, or -1
// with *why saying what stood in the way (another taker, or something at the lock's path that
// is no lock file), also logged.
int AcquireLock(int waitSeconds, std::string *why);

}  // namespace tovu
