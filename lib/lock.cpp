// The advisory lock that serializes applies, database updates and read-modify-writes of the
// settings files across processes. flock belongs to the open file, so nested takers in one
// process share one descriptor and a depth count (the library is single-threaded by contract).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/clock.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "lib/internal/paths.h"

namespace {

constexpr const char *kLockPath = tovu::paths::kLock;
constexpr int kPollMs = 20;
constexpr int kDefaultWait = 30;

int gLockFd = -1;
int gLockDepth = 0;

using tovu::NowMs;

// The administrator's bound on waiting for the lock, "pf_lock_wait" of the defaults file.
int DefaultWait() {
    char value[32] = {};
    int n = 0;
    if (TLIBCFileGetKeyValue(tovu::paths::kDefaults, "pf_lock_wait", value, sizeof value, 0) < 0 ||
        !tovu::ParseLeadingInt(value, &n) || n < 0) {
        return kDefaultWait;
    }
    return n;
}

}  // namespace

extern "C" TOVUPF_API int TOVUPFLockAcquire(int nWaitSeconds) noexcept {
    if (nWaitSeconds < 0 && gLockDepth == 0) { nWaitSeconds = DefaultWait(); }
    if (gLockDepth > 0) {
        ++gLockDepth;
        return 0;
    }
    // Never through a planted link; the file holds nothing, so 0644 lets readers see who holds it.
    int fd = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        PF_ERR("cannot open the lock file %s: %s", kLockPath, std::strerror(errno));
        return -1;
    }
    const long deadline = NowMs() + (nWaitSeconds > 0 ? nWaitSeconds : 0) * 1000L;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) { break; }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            PF_ERR("cannot lock %s: %s", kLockPath, std::strerror(errno));
            close(fd);
            return -1;
        }
        if (NowMs() >= deadline) {
            PF_ERR("another apply, database update or settings change is running; gave up after %d s",
                   nWaitSeconds > 0 ? nWaitSeconds : 0);
            close(fd);
            return -1;
        }
        timespec pause{0, kPollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    gLockFd = fd;
    gLockDepth = 1;
    return 0;
}

extern "C" TOVUPF_API void TOVUPFLockRelease(void) noexcept {
    if (gLockDepth == 0) { return; }
    if (--gLockDepth > 0) { return; }
    flock(gLockFd, LOCK_UN);
    close(gLockFd);
    gLockFd = -1;
}
