// pfctl db install: model folders laid out as BRAND/MODEL/VERSION, plain or enciphered, put
// into the installed database the way the library reads it. Each version folder is staged
// beside its place and renamed into it, so a reader sees the old folder or the new one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "pfctl.h"

namespace pfctl {

namespace {

namespace fs = std::filesystem;

bool IsComponent(const std::string &text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos && text[0] != '.';
}

bool ReadPlainFile(const fs::path &path, std::string *content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { return false; }
    std::ostringstream all;
    all << in.rdbuf();
    *content = all.str();
    return !in.bad();
}

// A version folder to install: where it comes from and where it goes.
struct Version {
    fs::path source;
    std::string brand, model, version;
};

// The database form of one model file: enciphered, and known to decipher to text here.
bool DatabaseForm(const fs::path &file, std::string *stored, std::string *problem) {
    std::string content;
    if (!ReadPlainFile(file, &content)) {
        *problem = "cannot read " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    std::string other;
    if (!ReadThroughCipher(file.string(), &other)) {
        *problem = "cannot run " + file.string() + " through the file cipher";
        return false;
    }
    if (LooksLikeText(content)) {
        *stored = other;
        return true;
    }
    if (!LooksLikeText(other)) {
        *problem = file.string() + " is neither plain text nor enciphered under this machine's pf_cipher_key";
        return false;
    }
    *stored = content;
    return true;
}

bool Stage(const Version &v, const fs::path &staging, std::string *problem) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) {
        *problem = "cannot make " + staging.string() + ": " + ec.message();
        return false;
    }
    for (const auto &entry : fs::directory_iterator(v.source, ec)) {
        std::string name = entry.path().filename().string();
        // A link would copy whatever it points at into a folder every user reads.
        if (entry.is_symlink() || !entry.is_regular_file()) {
            if (entry.is_directory() && !entry.is_symlink()) { continue; }
            *problem = entry.path().string() + " is not a regular file: not installed";
            return false;
        }
        std::string content;
        if (name == "router.des" || name == "router.tov") {
            if (!DatabaseForm(entry.path(), &content, problem)) { return false; }
        } else if (!ReadPlainFile(entry.path(), &content)) {
            *problem = "cannot read " + entry.path().string();
            return false;
        }
        if (!WriteWhole((staging / name).string(), content)) {
            *problem = "cannot write " + (staging / name).string() + ": " + std::strerror(errno);
            return false;
        }
        // A helper that is run as a program of its own keeps its execute bits.
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0 && (st.st_mode & 0111) != 0) {
            chmod((staging / name).c_str(), 0755);
        }
    }
    if (ec) {
        *problem = "cannot read " + v.source.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Moves a staged version folder into its place, the one it replaces moved aside first.
// The old folder goes to the staging folder, never beside the new one, where the catalogue
// would list it as a version if the move were cut short.
bool Place(const Version &v, const fs::path &staged, const fs::path &old, std::string *problem) {
    fs::path modelDir = fs::path(kDbRoot) / v.brand / v.model;
    fs::path target = modelDir / v.version;
    std::error_code ec;
    fs::create_directories(modelDir, ec);
    bool had = fs::exists(target, ec);
    if (ec || (had && std::rename(target.c_str(), old.c_str()) != 0) || std::rename(staged.c_str(), target.c_str()) != 0) {
        *problem = "cannot move " + staged.string() + " to " + target.string() + ": " + std::strerror(errno);
        if (had) { std::rename(old.c_str(), target.c_str()); }
        return false;
    }
    fs::remove_all(old, ec);
    // Without a "generic" the catalogue lists no default for the model: the first version
    // installed becomes it.
    fs::path generic = modelDir / "generic";
    if (!fs::exists(generic, ec) && !WriteWhole(generic.string(), "version=" + v.version + "\n")) {
        *problem = "cannot write " + generic.string();
        return false;
    }
    return true;
}

// Removes the staging folder however the install ends.
struct StagingRoot {
    fs::path path;
    ~StagingRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

bool InstallModels(const std::string &dir, std::string *problem) {
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(root)) {
        *problem = dir + " is not a folder";
        return false;
    }
    char key[256] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "pf_cipher_key", key, sizeof key, 0) != 1 || key[0] == '\0') {
        *problem = std::string("no pf_cipher_key in ") + kDefaultsFile + ": the library could not read what is installed";
        return false;
    }
    explicit_bzero(key, sizeof key);

    std::vector<Version> versions;
    std::map<fs::path, fs::path> generics;  // model folder in the database -> source "generic"
    auto consider = [&](const fs::path &p) {
        if (fs::exists(p / "router.des") || fs::exists(p / "router.tov")) {
            versions.push_back({p, p.parent_path().parent_path().filename().string(),
                                p.parent_path().filename().string(), p.filename().string()});
        }
        if (fs::is_regular_file(p / "generic")) {
            generics[fs::path(kDbRoot) / p.parent_path().filename() / p.filename()] = p / "generic";
        }
    };
    consider(root);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) { consider(it->path()); }
    }
    if (ec) {
        *problem = "cannot read " + dir + ": " + ec.message();
        return false;
    }
    if (versions.empty()) {
        *problem = "no router.des and router.tov at or below " + dir + " (a model folder is BRAND/MODEL/VERSION)";
        return false;
    }
    std::sort(versions.begin(), versions.end(), [](const Version &a, const Version &b) { return a.source < b.source; });
    for (const Version &v : versions) {
        if (!IsComponent(v.brand) || !IsComponent(v.model) || !IsComponent(v.version)) {
            *problem = v.source.string() + " does not lie in a BRAND/MODEL/VERSION folder";
            return false;
        }
        if (!fs::is_regular_file(v.source / "router.des") || !fs::is_regular_file(v.source / "router.tov")) {
            *problem = v.source.string() + " needs both router.des and router.tov";
            return false;
        }
    }
    SettingsLock lock;
    if (!lock.held()) {
        LockBusy();
        problem->clear();  // said already
        return false;
    }
    // Everything is staged (and so checked) before the first folder moves; on the same file
    // system as the database, so that each move is a rename.
    StagingRoot staging{fs::path(kDbRoot).parent_path() / (".pfctl-install." + std::to_string(getpid()))};
    fs::remove_all(staging.path, ec);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (!Stage(versions[i], staging.path / std::to_string(i), problem)) { return false; }
    }
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const Version &v = versions[i];
        if (!Place(v, staging.path / std::to_string(i), staging.path / ("old-" + std::to_string(i)), problem)) {
            return false;
        }
        std::printf("installed %s %s(%s)\n", v.brand.c_str(), v.model.c_str(), v.version.c_str());
    }
    for (const auto &[modelDir, source] : generics) {
        std::string content;
        if (!fs::is_directory(modelDir) || !ReadPlainFile(source, &content) ||
            !WriteWhole((modelDir / "generic").string(), content)) {
            *problem = "cannot install " + source.string();
            return false;
        }
    }
    // A database put together by hand is older than any published one: version 0 lets the next
    // update replace it, and says that something is installed.
    if (!fs::exists(kDbVersionFile, ec) && !WriteWhole(kDbVersionFile, "version=0\n")) {
        *problem = std::string("cannot write ") + kDbVersionFile;
        return false;
    }
    return true;
}

}  // namespace pfctl
