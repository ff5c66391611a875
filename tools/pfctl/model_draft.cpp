// pfctl model draft RECORDING.har -o DIR: a router model drafted from a browser's recording of
// one session with the router (log in, add one forward with the sample values, look at the
// table, delete it, log out). Writes DIR/BRAND/MODEL/VERSION/router.des and router.tov and the
// model's generic, prints each note with its file and line and a list of what the recording
// lacks. The recording holds the router's password: the draft never does, nothing prints it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "draft.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "lib/internal/secret.h"
#include "lib/internal/shown.h"
#include "pfctl.h"

namespace pfctl {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultMaxBytes = 64u << 20;
constexpr int kIncomplete = 3;

std::uint64_t MaxRecordingBytes() {
    char text[64] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "model_draft_max_bytes", text, sizeof text, 0) > 0) {
        char *end = nullptr;
        unsigned long long n = std::strtoull(text, &end, 10);
        if (end != text && n > 0) { return n; }
    }
    return kDefaultMaxBytes;
}

bool ReadValues(const std::string &path, draft::Samples *v, std::string *why) {
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') { line.pop_back(); }
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') { continue; }
        std::size_t eq = t.find('=');
        std::string key = eq == std::string::npos ? t : Lower(Trim(t.substr(0, eq)));
        std::string value = eq == std::string::npos ? "" : Trim(t.substr(eq + 1));
        for (char &c : key) { c = c == '_' || c == '-' ? ' ' : c; }
        std::string *field = key == "brand" ? &v->brand : key == "model" ? &v->model : key == "version" ? &v->version
                           : key == "user" ? &v->user : key == "password" ? &v->password : key == "host" ? &v->host
                           : key == "router port" ? &v->routerPort : key == "host port" ? &v->hostPort
                           : key == "protocol" ? &v->protocol : key == "name" ? &v->name : nullptr;
        if (eq == std::string::npos || field == nullptr) {
            *why = path + ":" + std::to_string(number) + ": not one of brand, model, version, user, password, host, "
                   "router port, host port, protocol, name as key=value";
            return false;
        }
        *field = value;
    }
    if (!v->password.empty() && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "pfctl: warning: %s holds the router's password and others may read it (chmod 600)\n", path.c_str());
    }
    return true;
}

std::string Base64(const std::string &text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

}  // namespace

int CmdModelDraft(const Args &args) {
    draft::Samples v;
    std::string why;
    if (const std::string *values = args.Value("--values"); values != nullptr && !ReadValues(*values, &v, &why)) {
        return Error("%s", why.c_str());
    }
    const std::pair<const char *, std::string *> options[] = {
        {"--brand", &v.brand}, {"--model", &v.model}, {"--version", &v.version}, {"--user", &v.user}, {"--host", &v.host},
        {"--router-port", &v.routerPort}, {"--host-port", &v.hostPort}, {"--protocol", &v.protocol}, {"--name", &v.name}};
    for (const auto &[name, field] : options) {
        if (const std::string *value = args.Value(name)) { *field = *value; }
    }
    if (args.Has("--password-stdin")) {
        v.password.clear();
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') { v.password.push_back(static_cast<char>(c)); }
        if (!v.password.empty() && v.password.back() == '\r') { v.password.pop_back(); }
    }
    if (args.operands.size() != 1) { return UsageError("model draft", "give one recording"); }
    const std::string *out = args.Value("-o");
    if (out == nullptr) { return UsageError("model draft", "say where the draft goes with -o DIR"); }
    for (const auto &[what, value] : {std::pair{"brand", &v.brand}, std::pair{"model", &v.model}, std::pair{"version", &v.version}}) {
        // As db install takes them: a version named like the model's generic file would be none.
        if (!tovu::IsModelFolderName(*value) || (value == &v.version && *value == "generic")) {
            return UsageError("model draft", "the %s must be a folder name (no \"/\", no control bytes, not hidden); give --%s",
                              what, what);
        }
    }
    std::string protocol = Lower(v.protocol);
    if (protocol != "tcp" && protocol != "udp" && protocol != "all") { return UsageError("model draft", "--protocol is tcp, udp or all"); }

    draft::Recording recording;
    if (!draft::ReadHar(args.operands[0], MaxRecordingBytes(), &recording, &why)) {
        return Error("%s; nothing was drafted", tovu::Shown(tovu::MaskSecret(why, v.password.c_str())).c_str());
    }
    draft::Model model = draft::Draft(recording, v);
    std::string des, tov;
    std::vector<draft::Note> notes;
    draft::Render(model, &des, &tov, &notes);
    // The last guard: a password the recording held reaches no file.
    if (v.password.size() >= 3) {
        for (const std::string &secret : {v.password, draft::PercentEncode(v.password), Base64(v.user + ":" + v.password)}) {
            if (des.find(secret) != std::string::npos || tov.find(secret) != std::string::npos) {
                return Error("the draft would hold the router's password (it is the same as another value of the recording); "
                             "nothing was written: record again with a password that differs from every other value");
            }
        }
    }

    fs::path modelDir = fs::path(*out) / v.brand / v.model;
    fs::path dir = modelDir / v.version;
    std::error_code ec;
    if (!args.Has("--force") && (fs::exists(dir / "router.des", ec) || fs::exists(dir / "router.tov", ec))) {
        return Error("%s already holds a model; give --force to replace it", dir.c_str());
    }
    fs::create_directories(dir, ec);
    if (ec) { return Error("cannot make %s: %s", dir.c_str(), ec.message().c_str()); }
    if (!tovu::ReplaceFile((dir / "router.des").string(), des, 0644) || !tovu::ReplaceFile((dir / "router.tov").string(), tov, 0644)) {
        return Error("cannot write the draft into %s: %s", dir.c_str(), std::strerror(errno));
    }
    if (!fs::exists(modelDir / "generic", ec) && !tovu::ReplaceFile((modelDir / "generic").string(), "version=" + v.version + "\n", 0644)) {
        return Error("cannot write %s: %s", (modelDir / "generic").c_str(), std::strerror(errno));
    }

    std::printf("drafted %s (router.des, router.tov) from %zu requests\n", dir.c_str(), recording.entries.size());
    for (const draft::Note &n : notes) {
        std::printf("%s:%d: %s\n", (dir / n.file).c_str(), n.line,
                    tovu::Shown(tovu::MaskSecret(n.text, v.password.c_str())).c_str());
    }
    if (!model.missing.empty()) {
        std::printf("the recording lacks:\n");
        for (const std::string &m : model.missing) {
            std::printf("  - %s\n", tovu::Shown(tovu::MaskSecret(m, v.password.c_str())).c_str());
        }
    }
    // The draft as db check reads it: what it still finds is part of the author's list.
    char *report = nullptr;
    std::size_t size = 0;
    FILE *mem = open_memstream(&report, &size);
    int problems = mem != nullptr ? CheckDatabase(dir.string(), mem) : -1;
    if (mem != nullptr) { std::fclose(mem); }
    if (problems > 0 && report != nullptr) {
        std::printf("db check finds:\n");
        for (const std::string &line : Split(report, '\n')) {
            if (!line.empty()) { std::printf("%s\n", tovu::Shown(tovu::MaskSecret(line, v.password.c_str())).c_str()); }
        }
    }
    std::free(report);
    std::printf("%zu note%s%s\n", notes.size(), notes.size() == 1 ? "" : "s",
                model.missing.empty() ? "" : "; the recording lacks a step: the draft is incomplete");
    return model.missing.empty() ? 0 : kIncomplete;
}

}  // namespace pfctl
