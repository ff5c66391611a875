// The model trees the database tools read, walked without ever following a link: a link to its
// own folder, two links naming each other or one that leads nowhere is an entry like any other,
// never a way into another tree (or round in a circle). Pseudo-file systems are no model trees.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pfctl.h"

namespace pfctl {

namespace {

namespace fs = std::filesystem;

// Deeper than BRAND/MODEL/VERSION within any folder of model sources.
constexpr int kMaxDepth = 24;
constexpr std::size_t kMaxEntries = 200000;

// The name of a pseudo-file system's kind, or null for one that holds files.
const char *PseudoFileSystem(long type) {
    switch (static_cast<unsigned long>(type)) {
    case 0x9fa0: return "proc";
    case 0x62656572: return "sysfs";
    case 0x1cd1: return "devpts";
    case 0x64626720: return "debugfs";
    case 0x74726163: return "tracefs";
    case 0x73636673: return "securityfs";
    case 0x27e0eb: return "cgroup";
    case 0x63677270: return "cgroup2";
    case 0xcafe4a11: return "bpf";
    case 0x6165676c: return "pstore";
    case 0x62656570: return "configfs";
    case 0x65735543: return "fusectl";
    case 0x19800202: return "mqueue";
    case 0x42494e4d: return "binfmt_misc";
    case 0xf97cff8c: return "selinuxfs";
    case 0x958458f6: return "hugetlbfs";
    default: return nullptr;
    }
}

bool Refused(const fs::path &dir, std::string *problem) {
    struct statfs fsInfo {};
    if (statfs(dir.c_str(), &fsInfo) == 0) {
        if (const char *kind = PseudoFileSystem(fsInfo.f_type)) {
            *problem = dir.string() + " lies on a " + kind + " file system, which holds no model folders";
            return true;
        }
    }
    return false;
}

}  // namespace

bool Holds(const fs::path &dir, const char *name) {
    struct stat st {};
    return lstat((dir / name).c_str(), &st) == 0;
}

bool IsPlainFile(const fs::path &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FoldersAtOrBelow(const std::string &dir, std::vector<fs::path> *folders, std::string *problem) {
    folders->clear();
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(fs::symlink_status(root, ec))) {
        *problem = dir + " is not a folder";
        return false;
    }
    if (root == root.root_path()) {
        *problem = dir + " is the root of the file system, not a folder of model sources";
        return false;
    }
    if (Refused(root, problem)) { return false; }
    struct stat top {};
    lstat(root.c_str(), &top);
    // Each folder with the device it lies on, so a mount below is looked at once.
    std::vector<std::pair<fs::path, int>> pending = {{root, 0}};
    std::size_t entries = 0;
    while (!pending.empty()) {
        auto [folder, depth] = pending.back();
        pending.pop_back();
        folders->push_back(folder);
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (++entries > kMaxEntries) {
                *problem = dir + " holds more than " + std::to_string(kMaxEntries) + " entries: not a folder of model sources";
                return false;
            }
            struct stat st {};
            if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) { continue; }
            if (depth + 1 > kMaxDepth) {
                *problem = it->path().string() + " lies deeper than " + std::to_string(kMaxDepth) +
                           " folders: not a folder of model sources";
                return false;
            }
            if (st.st_dev != top.st_dev && Refused(it->path(), problem)) { return false; }
            pending.emplace_back(it->path(), depth + 1);
        }
        if (ec) {
            *problem = "cannot read " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace pfctl
