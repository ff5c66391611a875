// Custom operations of operation scripts: a script line names an operation, the router
// description binds it to a module call, and the call's result is kept under the line's text
// for later lines.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/child_process.h"
#include "lib/internal/clock.h"
#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/request_log.h"
#include "lib/internal/secret.h"
#include "lib/internal/text.h"
#include "routerdb/router_desc.h"
#include "web/module/digest.h"
#include "web/module/modules.h"

namespace {

constexpr int kSlots = 32;
constexpr const char *kRouterDb = tovu::paths::kDbRoot;
constexpr const char *kLocalDir = tovu::paths::kConfDir;
constexpr const char *kPageFile = tovu::paths::kWebPage;

using Slots = char (*)[1024];  // kSlots consecutive parameter slots

// The helper program's path in the router's database directory (the local router's in
// /etc/portforward), or an empty string.
std::string ResolveProgram(const HashNode *router, const char *name) {
    if (router == nullptr || router->pHash == nullptr) {
        PF_ERR("Bad parameter");
        return {};
    }
    if (!tovu::IsPathComponent(name)) { return {}; }
    const char *brand = TLIBCSzHashGetValue(router->pHash, "brand");
    const char *model = TLIBCSzHashGetValue(router->pHash, "model");
    const char *version = TLIBCSzHashGetValue(router->pHash, "version");
    char path[4096];
    if (brand != nullptr && model != nullptr && version != nullptr) {
        if (!tovu::IsPathComponent(brand) || !tovu::IsPathComponent(model) || !tovu::IsPathComponent(version)) {
            return {};
        }
        std::snprintf(path, sizeof path, "%s/%s/%s/%s/%s", kRouterDb, brand, model, version, name);
    } else {
        std::snprintf(path, sizeof path, "%s/%s", kLocalDir, name);
    }
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) { return {}; }
    return path;
}

// Argument vector of a helper program: its path, then the first word of each further
// parameter, with the interpreter in front that the file name's extension asks for.
bool BuildArguments(const std::string &path, const Slots params, int count, std::vector<std::string> *args,
                    const HashNode *router, const HashNode *desc) {
    if (count >= kSlots) {
        PF_ERR("Error, ppSzParams not ends with NULL");
        return false;
    }
    args->clear();
    args->push_back(path);
    for (int i = 1; i < count; ++i) {
        std::string_view p(params[i]);
        std::size_t start = p.find_first_not_of(" \t");
        if (start == std::string_view::npos) { start = p.size(); }
        std::size_t end = p.find_first_of(" \t", start);
        args->emplace_back(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    }
    // Only the file's own name decides: dots in the version directory are not an extension.
    std::string_view file(path);
    file = file.substr(file.rfind('/') + 1);
    std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos) { return true; }
    std::string_view extension = file.substr(dot + 1);
    if (extension.find("php") != std::string_view::npos) {
        if (count > 27) {
            PF_ERR("Error, ppSzParams has no enough size for inserting command");
            return false;
        }
        // Scripts may open files only below the router database, in /tmp/ and where they run.
        args->insert(args->begin(),
                     {tovu::paths::kPhp, "-d", std::string("open_basedir=\"") + tovu::paths::kDbRoot + ":/tmp/:./\""});
    } else if (extension.find("sh") != std::string_view::npos) {
        if (count > 29) {
            PF_ERR("Error, ppSzParams has no enough size for inserting command");
            return false;
        }
        args->insert(args->begin(), tovu::paths::kSh);
    } else {
        PF_ERR("not support exec file type=%s", tovu::MaskRouterPassword(path, router, desc).c_str());
    }
    return true;
}

bool Store(const char *op, const char *value) {
    if (TLIBCSzHashSetValue(&pgCustomizeOpResult, op, value) < 0) {
        PF_ERR("failed to TLIBCSzHashSetValue, tovu_error=[%X]", TLIBCErrGet());
        return false;
    }
    return true;
}

struct Dispatch {
    const char *op;
    const HashNode *router;
    const HashNode *desc;
    const char *jobName;
    const char *call;  // the call text after substitution
    Slots params;
    int count;
    tovu::BoundedChild &helper;  // the output helper, waited for when the dispatch ends
};

bool Names(const Dispatch &d, const char *module) { return std::strstr(d.call, module) != nullptr; }

bool FirstParameterGiven(const Dispatch &d) {
    if (d.params[0][0] == '\0') {
        PF_ERR("get parameter error");
        return false;
    }
    return true;
}

bool ParseInput(const Dispatch &d) {
    if (d.params[0][0] == '\0' || d.params[1][0] == '\0') {
        PF_ERR("get parameter error");
        return false;
    }
    char result[1024] = {};
    if (WebpageInputGet(d.params[0], d.params[1], result, sizeof result) < 0) {
        PF_ERR("get input param failed");
        return false;
    }
    return Store(d.op, result);
}

bool FetchPage(const Dispatch &d) {
    if (!FirstParameterGiven(d)) { return false; }
    if (TOVUPFModuleWebPageGet(d.params[0], d.router, d.desc, d.jobName) != 0) {
        PF_ERR("run module=%s failed", "tovu_webpage_get");
        return false;
    }
    return Store(d.op, kPageFile);
}

// The argument vector of a helper program named by the first parameter: found in the router's
// directory, with its interpreter in front. The two exec modules word the missing program apart.
bool ProgramArguments(const Dispatch &d, bool nameMissing, std::vector<std::string> *args) {
    if (!FirstParameterGiven(d)) { return false; }
    std::string path = ResolveProgram(d.router, d.params[0]);
    if (path.empty()) {
        if (nameMissing) {
            PF_ERR("cannot find exec path %s", tovu::MaskRouterPassword(d.params[0], d.router, d.desc).c_str());
        } else {
            PF_ERR("cannot find exec path");
        }
        return false;
    }
    // Every local user can read a command line: the router password never goes on one.
    const char *user = nullptr;
    const char *pass = nullptr;
    if (TOVUPFRouterUserPassGet(d.router, d.desc, &user, &pass) == 0 && pass != nullptr && *pass != '\0') {
        for (int i = 1; i < d.count; ++i) {
            if (std::strstr(d.params[i], pass) != nullptr) {
                PF_ERR("refuse to put the router password on the command line of %s",
                       tovu::MaskSecret(d.params[0], pass).c_str());
                return false;
            }
        }
    }
    if (!BuildArguments(path, d.params, d.count, args, d.router, d.desc)) {
        PF_ERR("Failed to insert PHP or SH");
        return false;
    }
    return true;
}

// Helpers run through the library's own runner, not the platform's program calls, so that none
// outlives the helper deadline: with the same arguments and environment, killed with their own
// children when the deadline passes, and with the caller when it dies. Standard input is
// /dev/null, never the caller's own; standard error is dropped.
tovu::ChildOptions HelperOptions(bool output) {
    tovu::ChildOptions o;
    o.deadlineMs = tovu::NowMs() + tovu::requests::HelperSeconds() * 1000L;
    o.pipeOutput = output;
    return o;
}

// A helper that ran out of time fails its job: the line names it, and the run's record stops
// the road as a request that stalled would.
void HelperTimedOut(const Dispatch &d) {
    const std::string name = tovu::MaskRouterPassword(d.params[0], d.router, d.desc);
    const std::string what =
        "helper " + name + " ran out of its " + std::to_string(tovu::requests::HelperSeconds()) + " s";
    PF_ERR("%s and was stopped", what.c_str());
    tovu::requests::Outcome outcome;
    outcome.end = tovu::ChildEnd::kTimedOut;
    outcome.helper = name;
    outcome.request = "helper " + name;
    outcome.error = what;
    tovu::requests::Add(std::move(outcome));
}

bool ExecOutput(const Dispatch &d) {
    std::vector<std::string> args;
    if (!ProgramArguments(d, false, &args)) { return false; }
    if (!d.helper.Start(args, HelperOptions(true))) {
        PF_ERR("popen failed");
        return false;
    }
    // The first line, its line feed included, as a line read into 1024 bytes would be.
    char result[1024] = {};
    std::size_t have = 0;
    errno = 0;
    while (have < sizeof result - 1 && std::memchr(result, '\n', have) == nullptr) {
        ssize_t n = d.helper.Read(result + have, sizeof result - 1 - have);
        if (n < 0 && errno == ETIMEDOUT) {
            HelperTimedOut(d);
            return false;
        }
        if (n <= 0) { break; }
        have += static_cast<std::size_t>(n);
    }
    if (have == 0) {
        PF_ERR("get line failed err=%s", std::strerror(errno));
        return false;
    }
    if (const char *end = static_cast<const char *>(std::memchr(result, '\n', have)); end != nullptr) {
        result[end - result + 1] = '\0';
    }
    return Store(d.op, result);
}

bool ExecReturn(const Dispatch &d) {
    std::vector<std::string> args;
    if (!ProgramArguments(d, true, &args)) { return false; }
    const tovu::ChildOutcome ran = tovu::RunChild(args, HelperOptions(false));
    if (ran.end == tovu::ChildEnd::kTimedOut) {
        HelperTimedOut(d);
        return false;
    }
    int status = ran.Status();
    if (status != 0) { PF_ERR("Failed to exec = %d", status); }
    char result[1024];
    std::snprintf(result, sizeof result, "%d", status);
    return Store(d.op, result);
}

// The output helper may still run after its line was read; the dispatch ends with its end.
bool FinishHelper(const Dispatch &d) {
    if (!d.helper.Running() || d.helper.Finish().end != tovu::ChildEnd::kTimedOut) { return true; }
    HelperTimedOut(d);
    return false;
}

bool Digest(const Dispatch &d) {
    // The "}" of the call's own text were escaped while the parameters were filled; a value
    // (a password, a token) is digested as it is, or the router's digest would never match.
    const std::string escaped = d.params[0];
    char result[1024] = {};
    if (Names(d, "tovu_md5_hex")) {
        if (Str2Md5Hex(escaped.c_str(), result, sizeof result) != 0) {
            PF_ERR("Str2Md5Hex failed");
            return false;
        }
    } else if (Names(d, "tovu_md5_base64")) {
        if (Str2Md5Base64(escaped.c_str(), result, sizeof result) != 0) {
            PF_ERR("Str2Md5Base64 failed");
            return false;
        }
    } else {
        unsigned char raw[16];
        if (tovu::Md5Digest(escaped.c_str(), raw) != 0) { return false; }
        // Kept as text: the value ends at the first zero byte of the digest.
        std::memcpy(result, raw, sizeof raw);
    }
    return Store(d.op, result);
}

// Indexed by ModuleId, so the table's order of matching stays its own.
using Handler = bool (*)(const Dispatch &);
constexpr Handler kHandlers[] = {ParseInput, FetchPage, ExecOutput, ExecReturn, Digest};
static_assert(std::size(kHandlers) == tovu::kModuleCount);
static_assert(static_cast<int>(tovu::ModuleId::kMd5) == 4);

// One parameter of a call: the text's own "}" escaped for the digests, custom results put in for
// their references, the built-in variables filled. Values are never scanned again.
bool FillParameter(const char *raw, const HashNode *job, int index, const HashNode *router, const HashNode *desc,
                   std::string *out) {
    std::string_view text(raw);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t custom = text.find("${tovu_custom", pos);
        std::size_t end = custom == std::string_view::npos ? text.size() : custom;
        // Literal text and built-in variables up to the next custom reference.
        std::string plain;
        int depth = 0;
        for (std::size_t i = pos; i < end; ++i) {
            char c = text[i];
            if (c == '$' && i + 1 < end && text[i + 1] == '{') {
                ++depth;
                plain += "${";
                ++i;
                continue;
            }
            if (c == '{' && depth > 0) { ++depth; }
            if (c == '}') {
                if (depth > 0) {
                    --depth;
                } else {
                    plain += '\\';
                }
            }
            plain += c;
        }
        if (!plain.empty()) {
            tovu::CharsHolder filled;
            if (TOVUPFCGIReplaceVarByUrl(plain.data(), filled.addr(), job, index, router, desc) != 0) {
                PF_ERR("allocate op failed");
                return false;
            }
            if (filled) { *out += filled.get(); }
        }
        if (custom == std::string_view::npos) { break; }
        std::size_t close = text.find('}', custom);
        if (close == std::string_view::npos) {
            PF_ERR("convert custom op error");
            return false;
        }
        std::string ref(text.substr(custom, close + 1 - custom));
        std::vector<char> result(4096, '\0');
        if (CGIReplaceVarOneByCustomOp(ref.data(), result.data(), static_cast<int>(result.size()), "${tovu_custom") != 0) {
            PF_ERR("convert custom op error");
            return false;
        }
        *out += result.data();
        pos = close + 1;
    }
    return true;
}

int Run(const char *op, const HashNode *router, const HashNode *desc, const char *page, const char *jobName,
        const HashNode *job, int index) {
    const char *binding = TOVUPFConfGetValueByKey(desc, page, op);
    if (binding == nullptr) {
        PF_ERR("failed to get op=%s", op);
        return -1;
    }
    // Split the call as the description wrote it, then fill each parameter: a value holding ","
    // or a module's name stays one parameter's text.
    std::unique_ptr<char[][1024]> slots(new char[kSlots][1024]());
    Slots params = slots.get();
    int count = TOVUPFGetFunctionParam(binding, params, kSlots);
    if (count < 0) {
        PF_ERR("get parameter error or empty parameter");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        std::string value;
        if (!FillParameter(params[i], job, index, router, desc, &value)) { return -1; }
        tovu::CopyFixed(params[i], sizeof params[i], value);
    }
    const char *call = binding;
    tovu::BoundedChild helper;
    Dispatch d{op, router, desc, jobName, call, params, count, helper};
    bool done = true;
    for (const tovu::Module &module : tovu::kModules) {
        if (Names(d, module.name) && !kHandlers[static_cast<std::size_t>(module.id)](d)) {
            done = false;
            break;
        }
    }
    return FinishHelper(d) && done ? 0 : -1;
}

}  // namespace

extern "C" int TOVUPFModuleRun(const char *szOp, const HashNode *pRouter, const HashNode *pDesc, const char *szPage,
                               const char *szJobName, const HashNode *pJob, int nIndex) noexcept {
    if (szOp == nullptr || pRouter == nullptr || pDesc == nullptr || szPage == nullptr || szJobName == nullptr ||
        pJob == nullptr || nIndex < 0) {
        PF_ERR("Bad parameter");
        return -1;
    }
    if (pgCustomizeOpResult == nullptr) {
        PF_ERR("module not init");
        return -1;
    }
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int {
        return Run(szOp, pRouter, pDesc, szPage, szJobName, pJob, nIndex);
    });
}
