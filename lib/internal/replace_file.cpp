#include "lib/internal/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/internal/text.h"
#include "lib/internal/workfile.h"

namespace tovu {

FileReplacement::FileReplacement(FileReplacement &&other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)), finished_(other.finished_), placed_(other.placed_) {}

FileReplacement::~FileReplacement() {
    int saved = errno;
    if (fd_ >= 0) { close(fd_); }
    if (owned_) { unlink(temp_.c_str()); }
    errno = saved;
}

bool FileReplacement::Begin(const std::string &path, mode_t mode, const std::string &temp) {
    path_ = path;
    temp_ = temp.empty() ? TempPathFor(path) : temp;
    fd_ = CreateWorkFile(temp_.c_str(), false, mode);
    owned_ = fd_ >= 0;
    return owned_ && fchmod(fd_, mode) == 0;
}

bool FileReplacement::Write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) { continue; }
        if (n <= 0) {
            if (n == 0) { errno = EIO; }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FileReplacement::Finish() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    bool ok = fsync(fd_) == 0;
    int saved = errno;
    ok = close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok && saved != 0) { errno = saved; }
    finished_ = ok;
    return ok;
}

bool FileReplacement::Commit() {
    if (!finished_ && !Finish()) { return false; }
    if (rename(temp_.c_str(), path_.c_str()) != 0) { return false; }
    owned_ = false;
    placed_ = true;
    return SyncFolderOf(path_);
}

bool ReplaceFile(const std::string &path, std::string_view content, mode_t mode) {
    FileReplacement file;
    return file.Begin(path, mode) && file.Write(content) && file.Commit();
}

std::string FolderOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncFolderOf(const std::string &path) { return SyncFolder(FolderOf(path)); }

bool SyncFolder(const std::string &folder) {
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) { return false; }
    bool ok = fsync(dir) == 0;
    int saved = errno;
    close(dir);
    errno = saved;
    return ok;
}

bool ReadSmallFile(const std::string &path, std::uint64_t limit, std::string *out, bool ownOnly) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) { return false; }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit &&
              (!ownOnly || st.st_uid == geteuid());
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        ok = read(fd, out->data(), out->size()) == static_cast<ssize_t>(out->size());
    }
    close(fd);
    return ok;
}

}  // namespace tovu
