// pfctl db install and db build: model folders laid out as BRAND/MODEL/VERSION, plain or
// enciphered, brought into the form the library reads. Install writes them into a private folder
// from which the library makes a new release and swaps it in whole, as an update does; build
// writes them into a folder of the author's, for a release to publish.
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

#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "lib/internal/shown.h"
#include "pfctl.h"

namespace pfctl {

namespace {

namespace fs = std::filesystem;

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

// One file of the database's form, read and checked, still to be written below a root.
struct Planned {
    fs::path relative;  // BRAND/MODEL/VERSION/NAME or BRAND/MODEL/generic
    std::string content;
    bool program = false;
};

// The models found, and every file they make.
struct Plan {
    std::vector<Version> versions;
    std::vector<Planned> files;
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

bool PlanVersion(const Version &v, std::vector<Planned> *files, std::string *problem) {
    std::error_code ec;
    const fs::path to = fs::path(v.brand) / v.model / v.version;
    for (const auto &entry : fs::directory_iterator(v.source, ec)) {
        std::string name = entry.path().filename().string();
        // A link would copy whatever it points at into a folder every user reads.
        std::error_code kindEc;
        fs::file_status kind = entry.symlink_status(kindEc);
        if (fs::is_directory(kind)) { continue; }
        if (!fs::is_regular_file(kind)) {
            *problem = entry.path().string() + " is not a regular file: a link or device is never copied into the database";
            return false;
        }
        Planned file{to / name, {}, false};
        if (name == "router.des" || name == "router.tov") {
            if (!DatabaseForm(entry.path(), &file.content, problem)) { return false; }
        } else if (!ReadPlainFile(entry.path(), &file.content)) {
            *problem = "cannot read " + entry.path().string();
            return false;
        }
        // A helper that is run as a program of its own keeps its execute bits.
        struct stat st {};
        file.program = stat(entry.path().c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
        files->push_back(std::move(file));
    }
    if (ec) {
        *problem = "cannot read " + v.source.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Reads every model folder at or below dir into its database form; nothing is written.
bool PlanModels(const std::string &dir, Plan *plan, std::string *problem) {
    std::vector<fs::path> folders;
    if (!FoldersAtOrBelow(dir, &folders, problem)) { return false; }
    if (!CipherKeySet()) {
        *problem = std::string("no pf_cipher_key in ") + kDefaultsFile + ": the library could not read what is written";
        return false;
    }
    std::vector<Version> &versions = plan->versions;
    std::map<fs::path, fs::path> generics;  // BRAND/MODEL -> source "generic"
    for (const fs::path &p : folders) {
        if (Holds(p, "router.des") || Holds(p, "router.tov")) {
            versions.push_back({p, p.parent_path().parent_path().filename().string(),
                                p.parent_path().filename().string(), p.filename().string()});
        }
        if (IsPlainFile(p / "generic")) { generics[p.parent_path().filename() / p.filename()] = p / "generic"; }
    }
    if (versions.empty()) {
        *problem = "no router.des and router.tov at or below " + dir + " (a model folder is BRAND/MODEL/VERSION)";
        return false;
    }
    std::sort(versions.begin(), versions.end(), [](const Version &a, const Version &b) { return a.source < b.source; });
    std::map<std::string, const Version *> seen;
    for (const Version &v : versions) {
        if (!tovu::IsModelFolderName(v.brand) || !tovu::IsModelFolderName(v.model) ||
            !tovu::IsModelFolderName(v.version)) {
            *problem = tovu::Shown(v.source.string()) +
                       " does not lie in a BRAND/MODEL/VERSION folder of plain names (no control bytes, no leading dot)";
            return false;
        }
        if (!Holds(v.source, "router.des") || !Holds(v.source, "router.tov")) {
            *problem = v.source.string() + " needs both router.des and router.tov";
            return false;
        }
        auto [it, fresh] = seen.emplace(v.brand + "/" + v.model + "/" + v.version, &v);
        if (!fresh) {
            *problem = it->second->source.string() + " and " + v.source.string() + " are the same model version";
            return false;
        }
        if (!PlanVersion(v, &plan->files, problem)) { return false; }
    }
    for (const auto &[model, source] : generics) {
        Planned file{model / "generic", {}, false};
        if (!ReadPlainFile(source, &file.content)) {
            *problem = "cannot read " + source.string();
            return false;
        }
        plan->files.push_back(std::move(file));
    }
    return true;
}

// Each file is replaced whole; a model's "generic" goes beside the versions written with it.
bool WritePlan(const Plan &plan, const fs::path &root, std::string *problem) {
    for (const Planned &file : plan.files) {
        const fs::path target = root / file.relative;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            *problem = "cannot make " + target.parent_path().string() + ": " + ec.message();
            return false;
        }
        if (!tovu::ReplaceFile(target.string(), file.content, file.program ? 0755 : 0644)) {
            *problem = "cannot write " + target.string() + ": " + std::strerror(errno);
            return false;
        }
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

// Either folder inside the other (or both the same): writing one could overwrite the other.
bool Overlap(const fs::path &a, const fs::path &b) {
    auto inside = [](const fs::path &inner, const fs::path &outer) {
        fs::path rel = inner.lexically_relative(outer);
        return !rel.empty() && *rel.begin() != "..";
    };
    return inside(a, b) || inside(b, a);
}

}  // namespace

bool InstallModels(const std::string &dir, std::string *problem) {
    Plan plan;
    if (!PlanModels(dir, &plan, problem)) { return false; }
    StagingRoot staging;
    std::string templ = "/tmp/pfctl-install.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        *problem = std::string("cannot make a staging folder in /tmp: ") + std::strerror(errno);
        return false;
    }
    staging.path = templ;
    if (!WritePlan(plan, staging.path, problem)) { return false; }
    if (TOVUPFRouterDBInstallModels(staging.path.c_str(), 0) != 0) {
        *problem = std::string("the router database install failed; ") +
                   (gVerbose ? "the lines above say why" : "run 'pfctl --verbose db install' to see why");
        return false;
    }
    for (const Version &v : plan.versions) {
        std::printf("installed %s %s(%s)\n", v.brand.c_str(), v.model.c_str(), v.version.c_str());
    }
    return true;
}

bool BuildModels(const std::string &src, const std::string &out, std::string *problem) {
    std::error_code ec;
    fs::path from = fs::canonical(src, ec);
    if (ec) {
        *problem = src + " is not a folder";
        return false;
    }
    fs::path to = fs::weakly_canonical(out, ec);
    if (ec || to.empty()) {
        *problem = "cannot reach " + out + ": " + ec.message();
        return false;
    }
    if (Overlap(from, to)) {
        *problem = src + " and " + out + " overlap: the database's form would be written over its sources";
        return false;
    }
    Plan plan;
    if (!PlanModels(src, &plan, problem)) { return false; }
    if (!WritePlan(plan, to, problem)) { return false; }
    for (const Version &v : plan.versions) {
        std::printf("built %s %s(%s)\n", v.brand.c_str(), v.model.c_str(), v.version.c_str());
    }
    return true;
}

}  // namespace pfctl
