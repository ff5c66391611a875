// pfctl db install: model folders laid out as BRAND/MODEL/VERSION, plain or enciphered, put
// into the installed database the way the library reads it. They are brought into the
// database's form in a private folder here; the library makes the new release from that and
// swaps it in whole, as an update does.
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

// These names become folders of the staging tree, so one that is empty, hidden or holds a "/"
// would end up somewhere other than BRAND/MODEL/VERSION.
bool IsComponent(const std::string &text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos && text[0] != '.';
}

bool ReadPlainFile(const fs::path &path, std::string *content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { return false; }
    std::ostringstream all;
    all << in.rdbuf();
    *content = all.str();
    // An empty file is a success with empty content: copying nothing sets the fail bit of the
    // string stream, not of the file's.
    return !in.bad();
}

// A version folder to install: where it comes from and where it goes.
struct Version {
    fs::path source;
    std::string brand, model, version;
};

// The database form of one model file: enciphered, and known to decipher to text here.
bool DatabaseForm(const fs::path &file, std::string *stored, std::string *problem) {
    // The file is read as it is and once more through the cipher, and the form that looks like
    // text tells which is which. Plain text is stored as the cipher's output. Otherwise that
    // output has to be text, and the file's own bytes are stored, so an enciphered file is not
    // enciphered twice.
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

// Copies the files of one version folder, without its subfolders. The first failure ends it and
// leaves a partial copy behind, which the caller's StagingRoot removes.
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
            // Subfolders are passed over silently, but a link to a folder is refused: is_directory
            // follows links, hence the second test.
            if (entry.is_directory() && !entry.is_symlink()) { continue; }
            *problem = entry.path().string() + " is not a regular file: not installed";
            return false;
        }
        std::string content;
        // Only these two go through the cipher. Other files are copied byte for byte.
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
        // One execute bit for anybody is enough: a helper with mode 0700 is staged as 0755, so
        // other users can run it too.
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

// Removes the staging folder however the install ends.
struct StagingRoot {
    // Empty until the folder has been made, in which case there is nothing to remove.
    std::string path;
    ~StagingRoot() {
        std::error_code ec;
        if (!path.empty()) { fs::remove_all(path, ec); }
    }
};

}  // namespace

// Works in three stages: find and check the version folders, stage them, then hand the staging
// folder to the library. Any failure before that last call returns without having asked the
// library to install anything.
bool InstallModels(const std::string &dir, std::string *problem) {
    std::error_code ec;
    // The names are taken from the path's last three parts, so it has to be absolute: "." given
    // inside a version folder would have no brand or model.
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
    // The key was wanted only to see that there is one, so its copy does not stay on the stack.
    explicit_bzero(key, sizeof key);

    std::vector<Version> versions;
    std::map<fs::path, fs::path> generics;  // BRAND/MODEL -> source "generic"
    auto consider = [&](const fs::path &p) {
        // One of the two files is enough to make a candidate, so a half-filled folder is reported
        // further down and not silently skipped.
        if (fs::exists(p / "router.des") || fs::exists(p / "router.tov")) {
            versions.push_back({p, p.parent_path().parent_path().filename().string(),
                                p.parent_path().filename().string(), p.filename().string()});
        }
        if (fs::is_regular_file(p / "generic")) {
            generics[p.parent_path().filename() / p.filename()] = p / "generic";
        }
    };
    // The iterator below yields what lies under the root but not the root itself, which may be a
    // version folder.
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
    // Directory order is unspecified; sorting makes the reports and the printed list come out the
    // same on each run.
    std::sort(versions.begin(), versions.end(), [](const Version &a, const Version &b) { return a.source < b.source; });
    // All folders are checked before the first is copied, so a wrong layout is found without
    // making a staging folder.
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
    StagingRoot staging;
    std::string templ = "/tmp/pfctl-install.XXXXXX";
    // mkdtemp writes the chosen name over the X's in templ and makes the folder for this user
    // alone.
    if (mkdtemp(templ.data()) == nullptr) {
        *problem = std::string("cannot make a staging folder in /tmp: ") + std::strerror(errno);
        return false;
    }
    staging.path = templ;
    // Points into versions, which must not grow or be reordered from here on.
    std::map<fs::path, const Version *> staged;
    for (const Version &v : versions) {
        fs::path to = fs::path(staging.path) / v.brand / v.model / v.version;
        // Two sources can share a target: "a/B/M/1" and "b/B/M/1" below the root both go to B/M/1.
        // The earlier entry is kept for the message.
        auto [it, fresh] = staged.emplace(to, &v);
        if (!fresh) {
            *problem = it->second->source.string() + " and " + v.source.string() + " are the same model version";
            return false;
        }
        if (!Stage(v, to, problem)) { return false; }
    }
    // Done after the versions, whose staging makes the BRAND/MODEL folder that "generic" is
    // written into.
    for (const auto &[model, source] : generics) {
        std::string content;
        if (!ReadPlainFile(source, &content) || !WriteWhole((fs::path(staging.path) / model / "generic").string(), content)) {
            *problem = "cannot stage " + source.string();
            return false;
        }
    }
    // The staging folder has to last through this call; it is removed when the function returns.
    if (TOVUPFRouterDBInstallModels(staging.path.c_str(), 0) != 0) {
        *problem = std::string("the router database install failed; ") +
                   (gVerbose ? "the lines above say why" : "run 'pfctl --verbose db install' to see why");
        return false;
    }
    for (const Version &v : versions) {
        std::printf("installed %s %s(%s)\n", v.brand.c_str(), v.model.c_str(), v.version.c_str());
    }
    return true;
}

}  // namespace pfctl
