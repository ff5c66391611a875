#include "routerdb/db_layout.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "lib/internal/shown.h"

namespace tovu {

namespace {

namespace fs = std::filesystem;

const std::string kRoot = paths::kDbDir;
const std::string kCurrent = paths::kDbCurrent;
// The release that current pointed at before the last flip.
const std::string kPrevious = paths::kDbDir + std::string("/previous");
const std::string kReleases = kRoot + "/releases";
const std::string kTree = paths::kDbRoot;
const std::string kVersion = paths::kDbVersion;
constexpr char kTreeLink[] = "current/routerdb";
constexpr char kVersionLink[] = "current/routerdb_version";
constexpr char kStagingPrefix[] = "staging.";
constexpr char kNewSuffix[] = ".tovu-new";
constexpr char kOldSuffix[] = ".tovu-old";
constexpr std::uint64_t kMaxVersionBytes = 4096;  // far above a version file

std::string Errno() { return std::strerror(errno); }

std::string LinkTarget(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) { return {}; }
    return std::string(buf, static_cast<std::size_t>(n));
}

bool IsLinkTo(const std::string &path, const std::string &target) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && LinkTarget(path) == target;
}

// Everything below dir reaches the disk before a rename makes it live.
void SyncTree(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

void RemoveTree(const std::string &path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // never follows links
    if (ec) { PF_ERR("cannot remove %s: %s", path.c_str(), ec.message().c_str()); }
}

// Puts a link to target at path in one rename, over whatever file or link is there.
bool PlaceLink(const std::string &target, const std::string &path, std::string *why) {
    std::string temp = path + kNewSuffix;
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        *why = "cannot link " + path + " to " + target + ": " + Errno();
        unlink(temp.c_str());
        return false;
    }
    (void)SyncFolder(kRoot);
    return true;
}

bool Inside(const fs::path &path, const fs::path &root) {
    std::string p = path.string();
    std::string r = root.string();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// Deciphering a model file leaves a work file beside it for a moment (router.des.<pid>): it
// belongs to the reader, never to a release.
bool IsReaderWorkFile(const fs::path &path) {
    std::string name = path.filename().string();
    for (const char *file : {"router.des.", "router.tov."}) {
        std::size_t n = std::strlen(file);
        if (name.size() > n && name.compare(0, n, file) == 0 &&
            name.find_first_not_of("0123456789", n) == std::string::npos) {
            return true;
        }
    }
    return false;
}

// A copy of what readers see below from: folders, regular files, and links that stay inside
// root, copied as what they lead to. Whatever else an earlier unchecked update may have left
// (links out of the tree, devices, FIFOs) stays behind, and no copy is readable by more users
// than its original, so a hard link to a private file gives nothing away.
bool CopyTree(const fs::path &from, const fs::path &to, const fs::path &root, int depth, std::string *why) {
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) { return true; }
    if (S_ISREG(st.st_mode)) {
        std::error_code ec;
        if (IsReaderWorkFile(from)) { return true; }
        // A file that goes while the folder is read was a reader's, not the release's.
        if (!fs::copy_file(from, to, ec) && ec == std::errc::no_such_file_or_directory) { return true; }
        if (ec) {
            *why = "cannot copy " + from.string() + ": " + ec.message();
            return false;
        }
        chmod(to.c_str(), st.st_mode & 0755);  // a helper run as a program stays runnable
        return true;
    }
    if (!S_ISDIR(st.st_mode) || depth > 32) {
        PF_ERR("leaving %s behind: not a plain file or folder", from.c_str());
        return true;
    }
    if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + to.string() + ": " + Errno();
        return false;
    }
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(from, ec)) {
        std::error_code linkEc;
        if (e.is_symlink(linkEc)) {
            fs::path target = fs::canonical(e.path(), linkEc);
            if (linkEc || !Inside(target, root) || Inside(fs::canonical(from, linkEc), target)) {
                PF_ERR("leaving %s behind: a link out of the database or into its own folder", e.path().c_str());
                continue;
            }
        }
        if (!CopyTree(e.path(), to / e.path().filename(), root, depth + 1, why)) { return false; }
    }
    if (ec) {
        *why = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    chmod(to.c_str(), st.st_mode & 0755);
    return true;
}

// What readers see at path now, when it is a plain file or folder of ours (never through a link
// that an earlier update may have planted at the top).
bool CopyPlain(const fs::path &from, const fs::path &to, std::string *why) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        PF_ERR("leaving %s behind: not a plain file or folder", from.c_str());
        return true;
    }
    std::error_code ec;
    return CopyTree(from, to, fs::canonical(from, ec), 0, why);
}

bool EnsureReleases(std::string *why) {
    if (mkdir(kReleases.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot make " + kReleases + ": " + Errno();
        return false;
    }
    return true;
}

bool FlipCurrent(const std::string &releaseName, int *err, std::string *why) {
    std::string temp = kCurrent + kNewSuffix;
    unlink(temp.c_str());
    std::string target = std::string("releases/") + releaseName;
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), kCurrent.c_str()) != 0) {
        if (err != nullptr) { *err = errno; }
        *why = "cannot point " + kCurrent + " at " + target + ": " + Errno();
        unlink(temp.c_str());
        return false;
    }
    (void)SyncFolder(kRoot);
    return true;
}

// The release a link names: exactly one folder below releases/, or "". Whatever else is planted
// there ("releases/..", a link to a link) names nothing, since what it names is what the next
// clean-up removes.
std::string ReleaseNamedBy(const std::string &link) {
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_size >= 4096) { return {}; }
    std::string target = LinkTarget(link);
    const std::string prefix = "releases/";
    if (target.rfind(prefix, 0) != 0) { return {}; }
    std::string name = target.substr(prefix.size());
    if (!IsPathComponent(name) || name[0] == '.' || lstat((kReleases + "/" + name).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        if (!name.empty()) { PF_ERR("%s names no release (\"%s\"): passed over", link.c_str(), Shown(target).c_str()); }
        return {};
    }
    return name;
}

std::string CurrentRelease() { return ReleaseNamedBy(kCurrent); }

// A reader that resolved the tree just before a flip may still be reading the release it
// replaced: that one stays until the next flip, and the one before it goes.
void RetireRelease(const std::string &replaced, const std::string &live) {
    std::string before = ReleaseNamedBy(kPrevious);
    if (replaced.empty() || replaced == live) { return; }
    std::string temp = kPrevious + kNewSuffix;
    unlink(temp.c_str());
    std::string target = "releases/" + replaced;
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), kPrevious.c_str()) != 0) {
        unlink(temp.c_str());
        RemoveTree(kReleases + "/" + replaced);
    }
    if (!before.empty() && before != live && before != replaced) { RemoveTree(kReleases + "/" + before); }
}

}  // namespace

void CleanDatabaseLeftovers() {
    // An interrupted move of an in-place tree: put it back where readers look.
    struct stat st {};
    std::string old = kTree + kOldSuffix;
    if (lstat(kTree.c_str(), &st) != 0 && lstat(old.c_str(), &st) == 0) { rename(old.c_str(), kTree.c_str()); }
    for (const std::string &half : {kCurrent + kNewSuffix, kPrevious + kNewSuffix, kTree + kNewSuffix, kVersion + kNewSuffix}) {
        if (lstat(half.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                RemoveTree(half);
            } else {
                unlink(half.c_str());
            }
        }
    }
    if (lstat(old.c_str(), &st) == 0) { RemoveTree(old); }

    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(kRoot, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(kStagingPrefix, 0) == 0 && e.is_directory(ec) && !e.is_symlink(ec)) { RemoveTree(e.path()); }
    }
    std::string live = CurrentRelease();
    std::string previous = ReleaseNamedBy(kPrevious);
    for (const fs::directory_entry &e : fs::directory_iterator(kReleases, ec)) {
        std::string name = e.path().filename().string();
        if (name != live && name != previous) { RemoveTree(e.path()); }
    }
}

bool MakeStagingFolder(std::string *dir, std::string *why) {
    std::string templ = kRoot + "/" + kStagingPrefix + "XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        *why = "cannot make a staging folder in " + kRoot + ": " + Errno();
        return false;
    }
    *dir = templ;
    return true;
}

bool AdoptReleaseLayout(std::string *why) {
    if (!EnsureReleases(why)) { return false; }
    struct stat st {};
    bool treeLinked = IsLinkTo(kTree, kTreeLink);
    bool versionLinked = IsLinkTo(kVersion, kVersionLink);
    if (!treeLinked || CurrentRelease().empty() || lstat((kCurrent + "/").c_str(), &st) != 0) {
        // What readers see now becomes a release of its own, so that the flips below change
        // nothing they read.
        std::string name = "adopted." + std::to_string(getpid()) + "." + std::to_string(time(nullptr));
        std::string release = kReleases + "/" + name;
        RemoveTree(release);
        if (mkdir(release.c_str(), 0755) != 0) {
            *why = "cannot make " + release + ": " + Errno();
            return false;
        }
        if ((lstat(kTree.c_str(), &st) == 0 && !CopyPlain(kTree, release + "/routerdb", why)) ||
            (lstat(kVersion.c_str(), &st) == 0 && !CopyPlain(kVersion, release + "/routerdb_version", why))) {
            RemoveTree(release);
            return false;
        }
        SyncTree(release);
        std::string previous = CurrentRelease();
        if (!FlipCurrent(name, nullptr, why)) {
            RemoveTree(release);
            return false;
        }
        RetireRelease(previous, name);
        versionLinked = IsLinkTo(kVersion, kVersionLink);
    }
    if (!treeLinked) {
        std::string temp = kTree + kNewSuffix;
        unlink(temp.c_str());
        if (symlink(kTreeLink, temp.c_str()) != 0) {
            *why = "cannot make " + temp + ": " + Errno();
            return false;
        }
        if (lstat(kTree.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A folder cannot be renamed over; swap it with the link in one step where the
            // file system can, else move it aside first (a kill between is put right by the
            // next clean-up).
            if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, kTree.c_str(), RENAME_EXCHANGE) == 0) {
                RemoveTree(temp);
            } else {
                std::string old = kTree + kOldSuffix;
                if (rename(kTree.c_str(), old.c_str()) != 0 || rename(temp.c_str(), kTree.c_str()) != 0) {
                    *why = "cannot replace " + kTree + " by a link: " + Errno();
                    rename(old.c_str(), kTree.c_str());
                    unlink(temp.c_str());
                    return false;
                }
                RemoveTree(old);
            }
        } else if (rename(temp.c_str(), kTree.c_str()) != 0) {
            *why = "cannot link " + kTree + ": " + Errno();
            unlink(temp.c_str());
            return false;
        }
        (void)SyncFolder(kRoot);
    }
    if (!versionLinked) {
        // The release's copy holds what the version file holds, so the link reads the same.
        if (lstat(kVersion.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *why = kVersion + " is a folder";
            return false;
        }
        if (lstat(kVersion.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            std::string version;
            if (!ReadSmallFile(kVersion, kMaxVersionBytes, &version) ||
                !ReplaceFile(kCurrent + "/routerdb_version", version, st.st_mode & 0777)) {
                *why = "cannot copy " + kVersion + " into the live release";
                return false;
            }
        }
        if (!PlaceLink(kVersionLink, kVersion, why)) { return false; }
    }
    return true;
}

bool CopyLiveRelease(const std::string &dir, std::string *why) {
    // Through the fixed links the live release is a plain folder of its own; before the first
    // swap the tree and version may still lie in place.
    std::string release = CurrentRelease();
    struct stat st {};
    bool live = !release.empty() && lstat((kCurrent + "/").c_str(), &st) == 0;
    std::string from = kReleases + "/" + release;
    std::string tree = live && IsLinkTo(kTree, kTreeLink) ? from + "/routerdb" : kTree;
    std::string version = live && IsLinkTo(kVersion, kVersionLink) ? from + "/routerdb_version" : kVersion;
    return (lstat(tree.c_str(), &st) != 0 || CopyPlain(tree, dir + "/routerdb", why)) &&
           (lstat(version.c_str(), &st) != 0 || CopyPlain(version, dir + "/routerdb_version", why));
}

bool PromoteRelease(const std::string &staged, const std::string &name, int *err, std::string *why) {
    *err = 0;
    if (!EnsureReleases(why)) {
        *err = errno;
        return false;
    }
    std::string release = kReleases + "/" + name;
    SyncTree(staged);
    if (rename(staged.c_str(), release.c_str()) != 0) {
        *err = errno;
        *why = "cannot move " + staged + " to " + release + ": " + Errno();
        return false;
    }
    std::string previous = CurrentRelease();
    if (!FlipCurrent(name, err, why)) {
        RemoveTree(release);
        return false;
    }
    RetireRelease(previous, name);
    return true;
}

}  // namespace tovu
