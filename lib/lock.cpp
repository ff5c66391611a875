// The advisory lock that serializes applies, database updates and read-modify-writes of the
// settings files across processes. flock belongs to the open file, so nested takers in one
// process share one descriptor and a depth count (the library is single-threaded by contract).
//
// flock needs no more than read access: a lock file that another user can open is one that user
// can hold for ever. So the file is made 0600 by the process that takes the lock, opened without
// following links, and one of another mode or owner (as earlier versions left it, 0644) is
// replaced by a fresh one, never used, since its holder may be anyone.
#include "lib/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/clock.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"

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

const char *KindOf(mode_t mode) {
    return S_ISDIR(mode) ? "a folder" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket"
         : S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : S_ISLNK(mode) ? "a symbolic link" : "not a plain file";
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A lock file no one else can open or have open: ours, 0600, one name.
bool Trusted(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 && st.st_nlink == 1;
}

// Puts a fresh lock file, already locked by us, where the untrusted one (known by its stat) lies:
// a fresh file made aside and exchanged with it in one step, so no other taker ever finds the
// name empty or two files under it. *fd is the fresh file. False with the reason when it cannot.
bool ReplaceUntrusted(const struct stat &old, int *fd, std::string *why) {
    const std::string aside = std::string(kLockPath) + ".new." + std::to_string(getpid());
    unlink(aside.c_str());
    int fresh = open(aside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fresh < 0 || fchmod(fresh, 0600) != 0 || flock(fresh, LOCK_EX | LOCK_NB) != 0) {
        *why = "cannot make a fresh lock file beside " + std::string(kLockPath) + ": " + std::strerror(errno);
        if (fresh >= 0) { close(fresh); }
        unlink(aside.c_str());
        return false;
    }
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, kLockPath, RENAME_EXCHANGE) != 0) {
        *why = std::string("cannot replace ") + kLockPath + ": " + std::strerror(errno);
        close(fresh);
        unlink(aside.c_str());
        return false;
    }
    struct stat swapped {};
    if (lstat(aside.c_str(), &swapped) != 0 || !SameFile(swapped, old)) {
        // Another taker replaced it first: theirs goes back, and the caller looks again.
        renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, kLockPath, RENAME_EXCHANGE);
        close(fresh);
        unlink(aside.c_str());
        *fd = -1;
        return true;
    }
    unlink(aside.c_str());
    PF_LOG(LOG_NOTICE, "replaced the lock file %s (mode %04o, owner %u): any user could hold it", kLockPath,
           static_cast<unsigned>(old.st_mode & 07777), static_cast<unsigned>(old.st_uid));
    *fd = fresh;
    return true;
}

// Opens the lock file, made if missing; *locked when the lock came with it. -1 with the reason
// when what lies at the path is no lock file at all.
int OpenLock(bool *locked, std::string *why) {
    *locked = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(kLockPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(kLockPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) { continue; }
            if (fd >= 0) {
                fchmod(fd, 0600);  // whatever the umask left of it
                return fd;
            }
        }
        if (fd < 0) {
            struct stat st {};
            *why = lstat(kLockPath, &st) == 0 && !S_ISREG(st.st_mode)
                       ? std::string(kLockPath) + " is " + KindOf(st.st_mode) + ", not a plain lock file"
                       : std::string("cannot open the lock file ") + kLockPath + ": " + std::strerror(errno);
            if (fd >= 0) { close(fd); }
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *why = std::string(kLockPath) + " is " + KindOf(st.st_mode) + ", not a plain lock file";
            close(fd);
            return -1;
        }
        if (Trusted(st)) { return fd; }
        close(fd);
        int fresh = -1;
        if (!ReplaceUntrusted(st, &fresh, why)) { return -1; }
        if (fresh >= 0) {
            *locked = true;
            return fresh;
        }
    }
    *why = std::string("the lock file ") + kLockPath + " keeps changing under us";
    return -1;
}

}  // namespace

namespace tovu {

int AcquireLock(int waitSeconds, Failure *failure) {
    std::string text;
    std::string *why = &text;
    auto fail = [&](Cause cause) {
        *failure = Failure(cause, text);
        PF_ERR("%s", text.c_str());
        return -1;
    };
    if (gLockDepth > 0) {
        ++gLockDepth;
        return 0;
    }
    if (waitSeconds < 0) { waitSeconds = DefaultWait(); }
    const long deadline = NowMs() + waitSeconds * 1000L;
    for (;;) {
        bool locked = false;
        int fd = OpenLock(&locked, why);
        if (fd < 0) { return fail(Cause::kIo); }
        while (!locked) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *why = std::string("cannot lock ") + kLockPath + ": " + std::strerror(errno);
                close(fd);
                return fail(Cause::kIo);
            }
            if (NowMs() >= deadline) {
                *why = "another apply, database update or settings change is running; gave up after " +
                       std::to_string(waitSeconds) + " s";
                close(fd);
                return fail(Cause::kBusy);
            }
            timespec pause{0, kPollMs * 1000000L};
            nanosleep(&pause, nullptr);
        }
        // The lock is the file that has the name now: one replaced meanwhile is held by no one
        // who counts.
        struct stat mine {}, named {};
        if (fstat(fd, &mine) == 0 && lstat(kLockPath, &named) == 0 && SameFile(mine, named)) {
            gLockFd = fd;
            gLockDepth = 1;
            return 0;
        }
        close(fd);
        if (NowMs() >= deadline) {
            *why = std::string("the lock file ") + kLockPath + " keeps changing under us";
            return fail(Cause::kBusy);
        }
    }
}

}  // namespace tovu

extern "C" TOVUPF_API int TOVUPFLockAcquire(int nWaitSeconds) noexcept {
    try {
        tovu::Failure why;
        return tovu::AcquireLock(nWaitSeconds, &why);
    } catch (...) {
        PF_ERR("out of memory");
        return -1;
    }
}

extern "C" TOVUPF_API void TOVUPFLockRelease(void) noexcept {
    if (gLockDepth == 0) { return; }
    if (--gLockDepth > 0) { return; }
    flock(gLockFd, LOCK_UN);
    close(gLockFd);
    gLockFd = -1;
}
