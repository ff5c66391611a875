// Programs that must not outlive a deadline: a download that stalls or trickles, an unpack that
// runs away. The child's standard output may be read through a pipe, so the caller can cap what
// it takes; the child dies with its parent, so a killed caller leaves nothing running.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/internal/clock.h"

namespace tovu {

class BoundedChild {
public:
    BoundedChild() = default;
    BoundedChild(const BoundedChild &) = delete;
    BoundedChild &operator=(const BoundedChild &) = delete;
    ~BoundedChild();  // kills and reaps a child still running

    // Starts argv[0] (no shell) with standard input and error on /dev/null and standard output
    // on a pipe (captureOutput) or /dev/null. maxFileBytes > 0 caps every file the child writes.
    bool Start(const std::vector<std::string> &argv, bool captureOutput, off_t maxFileBytes = 0);
    // Up to size bytes of the child's output: the count, 0 at its end, -1 when deadlineMs
    // (NowMs scale) passed first (errno ETIMEDOUT) or the read failed.
    ssize_t Read(void *data, std::size_t size, long deadlineMs);
    // Waits for the end until deadlineMs, then kills. The exit status, or -1 when the child was
    // killed, died of a signal or could not be waited for.
    int Wait(long deadlineMs);
    void Kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace tovu
