/*
 * Opens files by name so that whatever already lies there is either removed or checked before use.
 * EmptyWorkFile and OpenWorkFileAppend first try to keep the present file and fall back on
 * CreateWorkFile. They judge it by fstat on the open descriptor, so exchanging the name meanwhile
 * cannot change which file was checked. The caller closes a returned descriptor.
 */
#include "lib/internal/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovu {

int CreateWorkFile(const char *path, bool readWrite, mode_t mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (readWrite ? O_RDWR : O_WRONLY);
    // Two tries: someone may recreate the name between our unlink and open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (unlink(path) != 0 && errno != ENOENT) { return -1; }
        int fd = open(path, flags, mode);
        if (fd >= 0) {
            // The umask may have narrowed the mode; never widen beyond what was asked.
            (void)fchmod(fd, mode);
            return fd;
        }
        // Only a name that reappeared is worth another try; after the second, errno is still
        // EEXIST.
        if (errno != EEXIST) { return -1; }
    }
    return -1;
}

int EmptyWorkFile(const char *path, mode_t mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that a FIFO at the name cannot hold the open.
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        // The order matters: ftruncate comes last, so nothing is emptied until type, owner, link
        // count and mode have passed.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
            (st.st_mode & 07777) == mode && (st.st_size == 0 || ftruncate(fd, 0) == 0)) {
            return fd;
        }
        close(fd);
    }
    return CreateWorkFile(path, false, mode);
}

int OpenWorkFileAppend(const char *path, mode_t mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        // The mode is not compared here, so a file of ours with mode 0644 is kept as it is.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
            int fl = fcntl(fd, F_GETFL);
            if (fl >= 0) { (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK); }
            return fd;
        }
        close(fd);
    }
    fd = CreateWorkFile(path, true, mode);
    if (fd < 0) { return -1; }
    int fl = fcntl(fd, F_GETFL);
    // CreateWorkFile does not open with O_APPEND, so it is added here to make a new file behave
    // like a kept one.
    if (fl >= 0) { (void)fcntl(fd, F_SETFL, fl | O_APPEND); }
    return fd;
}

int PrepareWorkFile(const char *path, mode_t mode) {
    int fd = CreateWorkFile(path, false, mode);
    if (fd < 0) { return -1; }
    close(fd);
    return 0;
}

}  // namespace tovu
