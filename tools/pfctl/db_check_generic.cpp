// pfctl db check: a model's "generic" file, which names the version the catalogue lists as the
// model itself. Read as the core's key/value reader reads it: "key=value", blanks and a pair of
// quotes around the value dropped, "#" lines left out.
#include <filesystem>
#include <fstream>

#include "db_check.h"

namespace pfctl::check {

namespace fs = std::filesystem;

void CheckGeneric(const std::string &modelDir, Report *report) {
    const std::string path = (fs::path(modelDir) / "generic").string();
    if (Holds(modelDir, "generic") && !IsPlainFile(path)) {
        report->At(path, 0, "not a plain file (a link or a device): db install refuses it");
        return;
    }
    std::ifstream in(path);
    if (!in) {
        report->At(path, 0, "missing: the catalogue lists the model only by version, as MODEL(VERSION)");
        return;
    }
    std::string line;
    std::string version;
    int number = 0;
    int versionLine = 0;
    bool misspelled = false;
    while (std::getline(in, line)) {
        ++number;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') { continue; }
        auto eq = t.find('=');
        if (eq == std::string::npos) {
            report->At(path, number, "neither key=value nor a \"#\" comment: ignored");
            continue;
        }
        std::string key = Trim(t.substr(0, eq));
        std::string value = Trim(t.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') { value = value.substr(1, value.size() - 2); }
        if (key == "version") {
            if (versionLine == 0) {
                version = value;
                versionLine = number;
            }
            continue;
        }
        std::string near = Nearest(key, {"version"});
        misspelled = misspelled || !near.empty();
        report->At(path, number, "unknown key " + Quote(key) + (near.empty() ? ": nothing reads it" : "; did you mean " + Quote(near) + "?"));
    }
    if (versionLine == 0) {
        if (!misspelled) { report->At(path, number > 0 ? 1 : 0, "no \"version\": the model has no default version"); }
        return;
    }
    if (version.empty() || version == "." || version == ".." || version.find('/') != std::string::npos) {
        report->At(path, versionLine, "version " + Quote(version) + " is not the name of a folder beside it");
        return;
    }
    fs::path dir = fs::path(modelDir) / version;
    if (!IsPlainFile(dir / "router.des") || !IsPlainFile(dir / "router.tov")) {
        report->At(path, versionLine, "default version " + Quote(version) +
                                          " has no router.des and router.tov beside it: the model is not listed");
    }
}

}  // namespace pfctl::check
