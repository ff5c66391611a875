#include "lib/internal/lock_wait.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tovu/core.h>

#include "lib/internal/paths.h"
#include "lib/internal/text.h"

namespace tovu {

int LockWaitSeconds() {
    constexpr int kDefault = 30;
    char value[32] = {};
    int n = 0;
    if (TLIBCFileGetKeyValue(paths::kDefaults, "pf_lock_wait", value, sizeof value, 0) < 0 ||
        !ParseLeadingInt(value, &n) || n < 0) {
        return kDefault;
    }
    return n;
}

bool LockHeldElsewhere() {
    // Read-only and never created: the look leaves the file to its takers, who set its mode.
    int fd = open(paths::kLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) { return false; }
    struct stat st {};
    bool held = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
                errno == EWOULDBLOCK;
    close(fd);  // a shared lock taken here goes with the descriptor
    return held;
}

}  // namespace tovu
