// Model folders put into the router database by hand. They go in the way an update does: a new
// release is made as a copy of the live one with the folders laid over it, every model in it is
// loaded, and only then does it replace the live release in one rename, under the update's lock.
// A failure or a kill at any point leaves the live database and its version as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/shown.h"
#include "routerdb/db_layout.h"

namespace {

namespace fs = std::filesystem;

constexpr char kGeneric[] = "generic";

// One version folder to install, BRAND/MODEL/VERSION below the caller's folder.
struct Version {
    std::string brand, model, version;
    std::vector<std::string> files;
};

// A model folder's own "generic" (its default version), when the caller gives one.
struct Generic {
    std::string brand, model;
};

// Names that the catalogue would list or that lead out of the folder are not model names.
bool IsModelName(const std::string &name) { return tovu::IsModelFolderName(name); }

// What lies at path, never following a link.
mode_t KindOf(const fs::path &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

bool Entries(const fs::path &dir, std::vector<std::string> *names, std::string *why) {
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) { names->push_back(e.path().filename()); }
    if (ec) {
        *why = "cannot read " + dir.string() + ": " + ec.message();
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

// The caller's folder holds BRAND/MODEL/VERSION folders of regular files, and maybe a
// BRAND/MODEL/generic; anything else (a link, a device, a stray file) is refused whole rather
// than skipped, so that what goes live is exactly what was asked for.
bool ReadRequest(const fs::path &root, std::vector<Version> *versions, std::vector<Generic> *generics, std::string *why) {
    std::vector<std::string> brands;
    if (KindOf(root) != S_IFDIR) {
        *why = root.string() + " is not a folder";
        return false;
    }
    if (!Entries(root, &brands, why)) { return false; }
    for (const std::string &brand : brands) {
        std::vector<std::string> models;
        if (!IsModelName(brand) || KindOf(root / brand) != S_IFDIR) {
            *why = tovu::Shown((root / brand).string()) + " is not a brand folder (a plain name, no control bytes)";
            return false;
        }
        if (!Entries(root / brand, &models, why)) { return false; }
        for (const std::string &model : models) {
            fs::path modelDir = root / brand / model;
            std::vector<std::string> names;
            if (!IsModelName(model) || KindOf(modelDir) != S_IFDIR) {
                *why = tovu::Shown(modelDir.string()) + " is not a model folder (a plain name, no control bytes)";
                return false;
            }
            if (!Entries(modelDir, &names, why)) { return false; }
            for (const std::string &name : names) {
                mode_t kind = KindOf(modelDir / name);
                if (name == kGeneric && kind == S_IFREG) {
                    generics->push_back({brand, model});
                    continue;
                }
                if (!IsModelName(name) || name == kGeneric || kind != S_IFDIR) {
                    *why = tovu::Shown((modelDir / name).string()) + " is neither a version folder nor the model's generic";
                    return false;
                }
                Version v{brand, model, name, {}};
                if (!Entries(modelDir / name, &v.files, why)) { return false; }
                for (const std::string &file : v.files) {
                    if (KindOf(modelDir / name / file) != S_IFREG) {
                        *why = (modelDir / name / file).string() + " is not a regular file";
                        return false;
                    }
                }
                for (const char *needed : {"router.des", "router.tov"}) {
                    if (!std::binary_search(v.files.begin(), v.files.end(), std::string(needed))) {
                        *why = (modelDir / name).string() + " has no " + needed;
                        return false;
                    }
                }
                versions->push_back(std::move(v));
            }
        }
    }
    if (versions->empty()) {
        *why = root.string() + " holds no BRAND/MODEL/VERSION folder";
        return false;
    }
    return true;
}

// An open file that writes whole and closes however the write ends.
struct OutFile {
    FILE *file = nullptr;
    OutFile(const fs::path &path, mode_t mode) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 && (file = fdopen(fd, "w")) == nullptr) { close(fd); }
    }
    OutFile(const OutFile &) = delete;
    OutFile &operator=(const OutFile &) = delete;
    ~OutFile() {
        if (file != nullptr) { std::fclose(file); }
    }
    bool Write(const char *data, std::size_t size) { return file != nullptr && std::fwrite(data, 1, size, file) == size; }
    bool Close() {
        bool ok = file != nullptr && std::fclose(file) == 0;
        file = nullptr;
        return ok;
    }
};

// A copy that never follows a link at from and keeps an execute bit (a helper run as a program),
// nothing more of the original's mode.
bool CopyFile(const fs::path &from, const fs::path &to, std::string *why) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "cannot read " + from.string() + " as a regular file";
        if (in >= 0) { close(in); }
        return false;
    }
    mode_t mode = (st.st_mode & 0100) != 0 ? 0755 : 0644;
    OutFile out(to, mode);
    bool ok = out.file != nullptr && fchmod(fileno(out.file), mode) == 0;
    char chunk[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, chunk, sizeof chunk)) > 0) { ok = out.Write(chunk, static_cast<std::size_t>(n)); }
    ok = out.Close() && ok && n == 0;
    if (!ok) { *why = "cannot copy " + from.string() + " to " + to.string() + ": " + std::strerror(errno); }
    close(in);
    return ok;
}

bool WriteText(const fs::path &path, const std::string &text, std::string *why) {
    OutFile out(path, 0644);
    bool ok = out.Write(text.data(), text.size());
    ok = out.Close() && ok;
    if (!ok) { *why = "cannot write " + path.string() + ": " + std::strerror(errno); }
    return ok;
}

bool MakeDir(const fs::path &dir, std::string *why) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) { fs::permissions(dir, fs::perms(0755), ec); }
    if (ec) { *why = "cannot make " + dir.string() + ": " + ec.message(); }
    return !ec;
}

// Lays the caller's folders over the copy of the live release in staged: a version folder
// replaces the one of the same name whole, a model without a generic gets its first version.
bool LayOver(const fs::path &root, const std::vector<Version> &versions, const std::vector<Generic> &generics,
             const fs::path &staged, std::string *why) {
    const fs::path tree = staged / "routerdb";
    if (!MakeDir(tree, why)) { return false; }
    for (const Version &v : versions) {
        fs::path to = tree / v.brand / v.model / v.version;
        std::error_code ec;
        fs::remove_all(to, ec);
        if (ec) {
            *why = "cannot replace " + to.string() + ": " + ec.message();
            return false;
        }
        if (!MakeDir(to, why)) { return false; }
        for (const std::string &file : v.files) {
            if (!CopyFile(root / v.brand / v.model / v.version / file, to / file, why)) { return false; }
        }
    }
    for (const Generic &g : generics) {
        if (KindOf(tree / g.brand / g.model) != S_IFDIR) {
            *why = "the database has no model " + g.brand + "/" + g.model + " for " + kGeneric + " to choose from";
            return false;
        }
        if (!CopyFile(root / g.brand / g.model / kGeneric, tree / g.brand / g.model / kGeneric, why)) { return false; }
    }
    for (const Version &v : versions) {
        fs::path generic = tree / v.brand / v.model / kGeneric;
        if (KindOf(generic) == 0 && !WriteText(generic, "version=" + v.version + "\n", why)) { return false; }
    }
    // A database put together by hand is older than any published one: version 0 lets the next
    // update replace it, and says that something is installed.
    fs::path version = staged / "routerdb_version";
    return KindOf(version) != 0 || WriteText(version, "version=0\n", why);
}

struct LockHold {
    bool held = false;
    ~LockHold() {
        if (held) { TOVUPFLockRelease(); }
    }
};

// Whatever the install ends with, its staging folder goes (a kill leaves it to the next clean-up).
struct StagingDir {
    std::string dir;
    ~StagingDir() {
        std::error_code ec;
        if (!dir.empty()) { fs::remove_all(dir, ec); }
    }
};

int Install(const char *dir) {
    const fs::path root = dir;
    std::vector<Version> versions;
    std::vector<Generic> generics;
    std::string why;
    if (!ReadRequest(root, &versions, &generics, &why)) {
        PF_ERR("router database install refused: %s", why.c_str());
        return -1;
    }
    LockHold lock;
    if (TOVUPFLockAcquire(tovu::DatabaseLockWaitSeconds()) != 0) {
        PF_ERR("router database install not started: the lock is held");
        return -1;
    }
    lock.held = true;
    if (mkdir(tovu::paths::kDbDir, 0755) != 0 && errno != EEXIST) {
        PF_ERR("cannot make %s: %s", tovu::paths::kDbDir, std::strerror(errno));
        return -1;
    }
    tovu::CleanDatabaseLeftovers();
    StagingDir staging;
    if (!tovu::MakeStagingFolder(&staging.dir, &why)) {
        PF_ERR("%s", why.c_str());
        return -1;
    }
    const std::string staged = staging.dir + "/release";
    if (mkdir(staged.c_str(), 0755) != 0) {
        PF_ERR("cannot make %s: %s", staged.c_str(), std::strerror(errno));
        return -1;
    }
    if (!tovu::CopyLiveRelease(staged, &why) || !LayOver(root, versions, generics, staged, &why)) {
        PF_ERR("router database install failed: %s", why.c_str());
        return -1;
    }
    if (!tovu::LoadEveryModel(staged + "/routerdb", "the install")) { return -1; }
    // The staging folder's own random name keeps two installs within a second apart.
    std::string name = "installed." + std::to_string(time(nullptr)) + "." + fs::path(staging.dir).extension().string().substr(1);
    int err = 0;
    if (!tovu::AdoptReleaseLayout(&why) || !tovu::PromoteRelease(staged, name, &err, &why)) {
        PF_ERR("router database install failed: %s", why.c_str());
        return -1;
    }
    syslog(LOG_INFO, "installed %zu router model version(s) into the router database", versions.size());
    return 0;
}

}  // namespace

extern "C" int TOVUPFRouterDBInstallModels(const char *szDir, unsigned int nFlags) noexcept {
    if (szDir == nullptr || szDir[0] == '\0' || nFlags != 0) {
        PF_ERR("Bad parameter");
        return -1;
    }
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int { return Install(szDir); });
}
