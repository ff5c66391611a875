// Deadlines are kept on the monotonic clock, so a change of the wall clock moves none of them.
#pragma once

#include <time.h>

namespace tovu {

// Milliseconds on the monotonic clock.
inline long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace tovu
