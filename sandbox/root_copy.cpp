#include "sandbox/root_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>


namespace tovutest {

namespace fs = std::filesystem;

namespace {

// What the sandbox brings itself: the machine's own /proc, /dev and /sys bound in, a fresh /tmp.
bool Brought(const std::string &name) { return name == "proc" || name == "dev" || name == "sys" || name == "tmp"; }

// mountinfo writes a blank, tab, line break and backslash as \040, \011, \012 and \134.
std::string Unescape(const std::string &field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool MakeFolder(const std::string &path, mode_t mode) {
    // chmod after mkdir: the umask must not decide the copy's modes.
    return (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) && chmod(path.c_str(), mode & 07777) == 0;
}

// Root may give the copy the machine's owners; where it cannot, the copy stays ours.
void KeepOwner(const std::string &path, const struct stat &st) {
    if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0) { return; }
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) { return names; }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") { names.push_back(name); }
    }
    closedir(d);
    return names;
}

}  // namespace

std::vector<std::string> MountPoints() {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        if (fields >> id >> parent >> device >> source >> point) { points.push_back(Unescape(point)); }
    }
    return points;
}

bool InitialUserNamespace() {
    std::ifstream in("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    return static_cast<bool>(in >> inside >> outside >> count) && inside == 0 && outside == 0 && count == 4294967295UL;
}

RootCopy::RootCopy(std::string base, std::vector<std::string> mounts, bool privileged)
    : base_(std::move(base)), mounts_(std::move(mounts)), privileged_(privileged), userXattr_(!privileged) {}

bool RootCopy::WholeRootFits() const {
    if (!privileged_) { return false; }
    // A /run mounted of its own holds the machine's runtime state, which no copy shows.
    return std::none_of(mounts_.begin(), mounts_.end(), [](const std::string &m) {
        return m.size() > 1 && m[0] == '/' && m.find('/', 1) == std::string::npos && !Brought(m.substr(1)) && m != "/run";
    });
}

bool RootCopy::HasMountBelow(const std::string &path) const {
    return std::any_of(mounts_.begin(), mounts_.end(), [&path](const std::string &m) {
        return m.size() > path.size() + 1 && m.compare(0, path.size(), path) == 0 && m[path.size()] == '/';
    });
}

int RootCopy::Overlay(const std::string &lower, const std::string &target) {
    // The lower layer is named through a descriptor: any name is safe in the mount's options,
    // and a folder that base has covered since it was opened can still be shown.
    int fd = open(lower.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) { return errno; }
    struct stat st {};
    const std::string layer = base_ + "/layer" + std::to_string(++layers_);
    const std::string upper = layer + "/upper", work = layer + "/work";
    if (fstat(fd, &st) != 0 || mkdir(layer.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0 ||
        !MakeFolder(upper, st.st_mode)) {
        int err = errno;
        close(fd);
        return err;
    }
    const std::string shown = "/proc/self/fd/" + std::to_string(fd);
    if (privileged_) {
        KeepOwner(upper, st);
    } else {
        // The folder and the folders in it ours (as they are in the upper layer), so that what is
        // made or removed in /etc, /var/lib or /usr/bin stays possible inside.
        for (const std::string &name : Entries(shown)) {
            struct stat sub {};
            if (fstatat(fd, name.c_str(), &sub, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sub.st_mode)) {
                MakeFolder(upper + "/" + name, sub.st_mode);
            }
        }
    }
    const std::string options = "lowerdir=" + shown + ",upperdir=" + upper + ",workdir=" + work;
    int err = 0;
    if (userXattr_) {
        if (mount("overlay", target.c_str(), "overlay", 0, (options + ",userxattr").c_str()) == 0) {
            close(fd);
            return 0;
        }
        err = errno;
    }
    if (!userXattr_ || err == EINVAL) {
        // A kernel without the option refuses it; the overlay then keeps its marks as it can.
        err = mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0 ? 0 : errno;
        if (err == 0) { userXattr_ = false; }
    }
    close(fd);
    return err;
}

bool RootCopy::CopyFolder(const std::string &src, const std::string &path, const std::string &dst) {
    int err = Overlay(src, dst);
    if (err == 0) { return true; }
    if (err == EINVAL && HasMountBelow(path)) {
        // Refused because it would show what the mounts below it cover: the folder is made here
        // and what is in it shown entry by entry, the mounts' contents included.
        for (const std::string &name : Entries(src)) {
            if (!CopyEntry(src + "/" + name, path + "/" + name, dst + "/" + name)) { return false; }
        }
        return true;
    }
    errno = err;
    return SandboxFail("overlay", path);
}

bool RootCopy::CopyEntry(const std::string &src, const std::string &path, const std::string &dst) {
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) { return true; }  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
        if (!MakeFolder(dst, st.st_mode)) { return SandboxFail("mkdir", dst); }
        if (privileged_) { KeepOwner(dst, st); }
        return CopyFolder(src, path, dst);
    }
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
        fs::create_symlink(fs::read_symlink(src, ec), dst, ec);
    } else if (S_ISREG(st.st_mode)) {
        // A file beside the folders (few and small): a copy of ours. One we may not read stays
        // out, as it is unreadable outside too.
        fs::copy_file(src, dst, ec);
    }
    // Sockets, pipes and devices of the machine are not part of the copy.
    if (privileged_ && !ec) { KeepOwner(dst, st); }
    return true;
}

bool RootCopy::CopyEachFolder(const std::string &root, int coveredFd, const std::string &covered) {
    for (const std::string &name : Entries("/")) {
        const std::string path = "/" + name, dst = root + path;
        if (Brought(name) || (name == "run" && std::count(mounts_.begin(), mounts_.end(), path) > 0) ||
            (path == covered && coveredFd < 0)) {
            // Filled by the sandbox itself, or the machine's runtime state: left empty here.
            if (!MakeFolder(dst, 0755)) { return SandboxFail("mkdir", dst); }
            continue;
        }
        if (path == covered) {
            struct stat st {};
            if (fstat(coveredFd, &st) != 0 || !MakeFolder(dst, st.st_mode)) { return SandboxFail("mkdir", dst); }
            if (!CopyFolder("/proc/self/fd/" + std::to_string(coveredFd), path, dst)) { return false; }
            continue;
        }
        if (!CopyEntry(path, path, dst)) { return false; }
    }
    return true;
}

}  // namespace tovutest
