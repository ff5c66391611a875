// One request to the router is one run of /usr/bin/curl: the argument list for a request line,
// the run without a shell, and the answer copied into a file.
//
// Other local users can read every process's command line, so curl never gets its arguments
// there: the run writes them as curl config lines into an anonymous file that becomes curl's
// standard input ("curl -K -"). The container itself keeps the plain argument list.
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/child_process.h"
#include "lib/internal/clock.h"
#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/request_log.h"
#include "lib/internal/secret.h"
#include "lib/internal/text.h"
#include "lib/internal/workfile.h"
#include "routerdb/desc_keys.h"
#include "web/curl_opt_in.h"

namespace {

constexpr const char *kStatusMark = "tovu-http-status=";
constexpr const char *kCurl = tovu::paths::kCurl;
constexpr int kMaxArguments = 31;
constexpr std::size_t kBlock = 4096;

// Made once per thread (two threads never write it at once), without asking for the process id
// at every request: a forked child, whose one thread is the forking one, makes its own name.
thread_local bool gHeaderPathMade = false;

void ForgetHeaderPath() { gHeaderPathMade = false; }

const std::string &HeaderFilePath() {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetHeaderPath) == 0;
    thread_local std::string path;
    if (!gHeaderPathMade || !registered) {
        char text[4096];
        std::snprintf(text, sizeof text, "%s.%d", tovu::paths::kHeader, static_cast<int>(getpid()));
        path = text;
        gHeaderPathMade = true;
    }
    return path;
}

const char *Item(const SzList *list, int i) { return TLIBCSzListGet(list, i); }

bool IsCurl(std::string_view program) {
    std::size_t slash = program.rfind('/');
    return (slash == std::string_view::npos ? program : program.substr(slash + 1)) == "curl";
}

// curl options that take the next argument as their value. Anything else that starts with "-"
// is written as a flag; everything else is an address.
bool TakesValue(std::string_view opt) {
    static constexpr std::string_view kLong[] = {
        "--abstract-unix-socket", "--aws-sigv4", "--cacert", "--capath", "--cert", "--cert-type",
        "--ciphers", "--connect-timeout", "--connect-to", "--continue-at", "--cookie", "--cookie-jar",
        "--create-file-mode", "--data", "--data-ascii", "--data-binary", "--data-raw",
        "--data-urlencode", "--dns-servers", "--dump-header", "--expect100-timeout", "--form",
        "--form-string", "--ftp-port", "--header", "--interface", "--json", "--keepalive-time",
        "--key", "--key-type", "--limit-rate", "--local-port", "--login-options", "--mail-auth",
        "--mail-from", "--mail-rcpt", "--max-filesize", "--max-redirs", "--max-time",
        "--netrc-file", "--noproxy", "--oauth2-bearer", "--output", "--output-dir", "--pass",
        "--preproxy", "--proxy", "--proxy-header", "--proxy-user", "--quote", "--range",
        "--referer", "--request", "--resolve", "--retry", "--retry-delay", "--retry-max-time",
        "--sasl-authzid", "--speed-limit", "--speed-time", "--stderr", "--time-cond", "--tls-max",
        "--trace", "--trace-ascii", "--unix-socket", "--upload-file", "--url", "--user",
        "--user-agent", "--write-out"};
    if (opt.size() > 2 && opt.substr(0, 2) == "--") {
        for (std::string_view l : kLong) {
            if (l == opt) { return true; }
        }
        return false;
    }
    // A cluster of short options ("-sSo") takes a value when its last letter does.
    if (opt.size() >= 2 && opt[0] == '-') {
        static constexpr std::string_view kShort = "AbcCdDeEFHmoPQrTuUwxXyYz";
        bool inlineValue = false;
        for (std::size_t i = 1; i + 1 < opt.size(); ++i) {
            if (kShort.find(opt[i]) != std::string_view::npos) { inlineValue = true; }
        }
        return !inlineValue && kShort.find(opt.back()) != std::string_view::npos;
    }
    return false;
}

void AppendQuoted(std::string &out, std::string_view value) {
    out += '"';
    for (char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    out += '"';
}

// The argument list (after the program) as curl config text, one option per line.
std::string CurlConfig(const SzList *list) {
    std::string config;
    bool optionsEnded = false;
    for (int i = 1; i < list->nItem; ++i) {
        std::string_view arg(Item(list, i));
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            config += "url = ";
            AppendQuoted(config, arg);
        } else if (TakesValue(arg) && i + 1 < list->nItem) {
            config += arg;
            config += ' ';
            AppendQuoted(config, Item(list, ++i));
        } else {
            config += arg;
        }
        config += '\n';
    }
    return config;
}

// The limits every request gets, after the container's own arguments so that nothing the
// argument list says can lift them. The status goes to curl's standard error, which is ours
// alone, so the answer in the output file stays exactly what the router sent.
const std::string &LimitLines(const tovu::requests::Limits &limits) {
    // Per thread: another thread's other limits never rewrite the text a request is reading.
    thread_local tovu::requests::Limits made{0, 0, 0, 0};
    thread_local std::string lines;
    if (limits.connectSeconds != made.connectSeconds || limits.totalSeconds != made.totalSeconds ||
        limits.maxBytes != made.maxBytes) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "connect-timeout = %d\nmax-time = %d\nmax-filesize = %lld\ngloboff\nsilent\nshow-error\n"
                      "write-out = \"%%{stderr}\\n%s%%{http_code}\\n\"\n",
                      limits.connectSeconds, limits.totalSeconds, limits.maxBytes, kStatusMark);
        lines = text;
        made = limits;
    }
    return lines;
}

// What curl said on its standard error: the status line it was told to write, and its message.
void ReadStatus(std::string text, tovu::requests::Outcome *outcome) {
    std::size_t mark = text.rfind(kStatusMark);
    if (mark != std::string::npos) {
        outcome->httpStatus = std::atoi(text.c_str() + mark + std::strlen(kStatusMark));
        text.erase(mark);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) { text.pop_back(); }
    std::size_t nl = text.rfind('\n');
    outcome->error = nl == std::string::npos ? text : text.substr(nl + 1);
}

// curl reads its arguments as config lines from standard input ("-K -"), a memory file the
// runner makes. curl keeps its own deadlines and size limit; the runner's, a little later, are
// the backstop for one that does not. No death signal and no process group of its own: the
// start stays one posix_spawn, and curl ends by its own deadline.
tovu::ChildOptions CurlOptions(const std::string &config, const tovu::requests::Limits &limits) {
    tovu::ChildOptions o;
    o.deadlineMs = tovu::NowMs() + (limits.connectSeconds + limits.totalSeconds + 5) * 1000L;
    o.input = &config;
    o.pipeOutput = true;
    o.maxOutput = static_cast<std::uint64_t>(limits.maxBytes);
    o.dieWithParent = false;
    o.ownGroup = false;
    return o;
}

bool StartCurl(tovu::BoundedChild &child, const char *program, const std::string &config,
               const tovu::requests::Limits &limits, bool captureError) {
    const char *argv[] = {program, "-K", "-", nullptr};
    tovu::ChildOptions o = CurlOptions(config, limits);
    o.captureError = captureError;
    o.reuseFiles = true;  // curl leaves nothing behind that holds them
    return child.Start(argv, o);
}

// Closing a stream of TOVUPFPopenParamContainer's own curl start reaps the child; its reads keep
// the deadline and the size limit.
ssize_t CookieRead(void *cookie, char *buf, size_t size) { return static_cast<tovu::BoundedChild *>(cookie)->Read(buf, size); }

int CookieClose(void *cookie) {
    auto *child = static_cast<tovu::BoundedChild *>(cookie);
    child->Finish();
    delete child;
    return 0;
}

// Cookies of the router login live in the header file: before a login dumps into it, it is made
// afresh; other requests read it and must not be led to another file through a planted link.
bool HeaderFileSafe(const SzList *list) {
    const std::string &header = HeaderFilePath();
    for (int i = 1; i + 1 < list->nItem; ++i) {
        std::string_view opt(Item(list, i));
        if (header != Item(list, i + 1)) { continue; }
        if (opt == "--dump-header" || opt == "-D") {
            if (tovu::PrepareWorkFile(header.c_str()) != 0) {
                PF_ERR("can not create %s", header.c_str());
                return false;
            }
        } else if (opt == "-b" || opt == "--cookie") {
            struct stat st {};
            if (lstat(header.c_str(), &st) != 0) {
                if (errno != ENOENT || tovu::PrepareWorkFile(header.c_str()) != 0) {
                    PF_ERR("can not create %s", header.c_str());
                    return false;
                }
            } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
                PF_ERR("refuse header file %s: not a plain file of ours", header.c_str());
                return false;
            }
        }
    }
    return true;
}

// Every text that may be the password of the "-u" credentials: the user name may hold ":" too,
// so each tail after a ":" is a candidate, longest first; and the password the builder used.
std::vector<std::string> SecretsOf(const SzList *list) {
    std::vector<std::string> secrets;
    if (!tovu::requests::Secret().empty()) { secrets.push_back(tovu::requests::Secret()); }
    for (int i = 1; i + 1 < list->nItem; ++i) {
        std::string_view opt(Item(list, i));
        if (opt != "-u" && opt != "--user") { continue; }
        std::string_view cred(Item(list, i + 1));
        for (std::size_t colon = cred.find(':'); colon != std::string_view::npos; colon = cred.find(':', colon + 1)) {
            if (colon + 1 < cred.size()) { secrets.emplace_back(cred.substr(colon + 1)); }
        }
    }
    std::sort(secrets.begin(), secrets.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return secrets;
}

std::string MaskAll(std::string text, const SzList *list) {
    for (const std::string &secret : SecretsOf(list)) { text = tovu::MaskSecret(text, secret.c_str()); }
    return text;
}

// The request as a script line would have written it: address, and "?" and the post data.
std::string RequestOf(const SzList *list) {
    std::string address, data;
    for (int i = 1; i < list->nItem; ++i) {
        std::string_view arg(Item(list, i));
        if (arg.size() >= 2 && arg[0] == '-') {
            if ((arg == "-d" || arg.substr(0, 6) == "--data") && i + 1 < list->nItem) { data = Item(list, i + 1); }
            if (TakesValue(arg)) { ++i; }
        } else {
            address = arg;
        }
    }
    if (!data.empty()) { address += "?" + data; }
    return MaskAll(address, list);
}

void LogExitStatus(const SzList *list, int status) {
    if (status == 0) { return; }
    try {
        PF_ERR("%s exited with status %d, request=[%s]", Item(list, 0), status, RequestOf(list).c_str());
    } catch (const std::bad_alloc &) {
        PF_ERR("%s exited with status %d", Item(list, 0), status);
    }
}

int PushMasked(ParamContainer *container, const char *text, const char *secret) {
    if (container == nullptr || text == nullptr) {
        PF_ERR("FAILED, pContainer or szParam is NULL");
        return -1;
    }
    if (*text == '\0') {
        PF_ERR("FAILED, try to push an empty szParam");
        return -1;
    }
    if (TLIBCSzListPush(&container->pParams, text) < 0) {
        // Credentials pushed by a caller of our own are masked all the same.
        int last = container->pParams != nullptr ? container->pParams->nItem - 1 : -1;
        const char *previous = last >= 0 ? Item(container->pParams, last) : nullptr;
        if (secret == nullptr && previous != nullptr &&
            (std::strcmp(previous, "-u") == 0 || std::strcmp(previous, "--user") == 0)) {
            const char *colon = std::strchr(text, ':');
            if (colon != nullptr) { secret = colon + 1; }
        }
        const char *file = TLIBCErrorGetFile();
        try {
            PF_ERR("FAILED, to push szParam=%s into pParams, [0x%04X %s:%d]",
                   tovu::MaskSecret(text, secret).c_str(), TLIBCErrGet(), file != nullptr ? file : "",
                   TLIBCErrorGetLine());
        } catch (const std::bad_alloc &) {
            PF_ERR("FAILED, to push szParam into pParams, [0x%04X]", TLIBCErrGet());
        }
        return -1;
    }
    return 0;
}

// Builder push: the failure names the argument, with the password masked.
bool Push(ParamContainer *container, const char *text, const char *secret) {
    if (PushMasked(container, text, secret) == 0) { return true; }
    try {
        PF_ERR("TOVUPFPushParam(%s) failed", tovu::MaskSecret(text != nullptr ? text : "", secret).c_str());
    } catch (const std::bad_alloc &) {
        PF_ERR("TOVUPFPushParam() failed");
    }
    return false;
}

bool NonEmpty(const char *s) { return s != nullptr && *s != '\0'; }

// The "http header" of the job's page, or null when the job has none.
const char *HeaderOfJob(const HashNode *desc, const char *job) {
    const tovu::JobKind *kind = tovu::FindJobKind(job);
    return kind == nullptr ? nullptr : TOVUPFConfGetValueByKey(desc, kind->page, tovu::Key("http header"));
}

int BuildCommand(const char *line, ParamContainer *container, const HashNode *gateway, const HashNode *desc,
                 const char *job) {
    const std::string &header = HeaderFilePath();
    const bool login = tovu::EqualsNoCase(job, "login");
    if (!Push(container, kCurl, nullptr) || !Push(container, login ? "--dump-header" : "-b", nullptr) ||
        !Push(container, header.c_str(), nullptr)) {
        return -1;
    }
    const char *digest = TOVUPFConfGetValueByKey(desc, "global", tovu::Key("digest"));
    if (digest != nullptr && tovu::EqualsNoCase(digest, "yes") && !Push(container, "--digest", nullptr)) { return -1; }

    const char *user = nullptr;
    const char *pass = nullptr;
    if (TOVUPFRouterUserPassGet(gateway, desc, &user, &pass) != 0) {
        PF_ERR("cannot get router user info");
        return -1;
    }
    const char *secret = NonEmpty(pass) ? pass : nullptr;
    tovu::requests::RememberSecret(secret);
    if (NonEmpty(user) || NonEmpty(pass)) {
        std::string cred = NonEmpty(user) ? user : "";
        cred += ':';
        if (NonEmpty(pass)) { cred += pass; }
        if (!Push(container, "-u", nullptr) || !Push(container, cred.c_str(), secret)) { return -1; }
    }
    const char *extra = HeaderOfJob(desc, job);
    if (extra != nullptr && (!Push(container, "-H", nullptr) || !Push(container, extra, secret))) { return -1; }
    const std::string cookies = tovu::optin::LoginCookieHeader(desc, job, header);
    if (!cookies.empty() && (!Push(container, "-H", nullptr) || !Push(container, cookies.c_str(), secret))) { return -1; }

    bool post = TOVUPFblUsePost(job, desc) != 0;
    std::string named;
    if (tovu::optin::LineMethod(desc, line, &post, &named)) {
        if (named.empty()) {
            PF_ERR("split url error");
            return -1;
        }
        line = named.c_str();
    }
    const int length = static_cast<int>(std::strlen(line));
    std::vector<char> address(static_cast<std::size_t>(TOVUPFCountAlignmentSize(length) + 8), '\0');
    if (!post) { return Push(container, line, secret) ? 0 : -1; }

    std::vector<char> query(static_cast<std::size_t>(TOVUPFCountAlignmentSize(length)), '\0');
    if (TOVUPFCGISplitUrlAndParam(line, address.data(), static_cast<int>(address.size()), query.data(),
                                  static_cast<int>(query.size())) != 0 ||
        address[0] == '\0') {
        PF_ERR("split url error");
        return -1;
    }
    if (query[0] != '\0' && (!Push(container, "-d", nullptr) || !Push(container, query.data(), secret))) { return -1; }
    return Push(container, address.data(), secret) ? 0 : -1;
}


// One curl request with its deadlines and size limit; what became of it goes to the request
// record for the apply road to judge.
int RunCurl(ParamContainer *container, const char *path) {
    const SzList *list = container->pParams;
    for (int i = 0; i < list->nItem; ++i) {
        if (Item(list, i) == nullptr) {
            PF_ERR("FAILED, szParams[%d] is NULL", i);
            PF_ERR("FAILED, pOpen is NULL");
            return -1;
        }
    }
    if (tovu::requests::Stopped()) {
        PF_DEBUG("not sent, an earlier request of this run failed: %s", RequestOf(list).c_str());
        return -1;
    }
    if (!HeaderFileSafe(list)) {
        PF_ERR("FAILED, pOpen is NULL");
        return -1;
    }
    const tovu::requests::Limits limits = tovu::requests::CurrentLimits();
    const std::string config = CurlConfig(list).append(LimitLines(limits));
    tovu::BoundedChild child;
    if (!StartCurl(child, Item(list, 0), config, limits, true)) {
        PF_ERR("FAILED, can not start %s: %s", Item(list, 0), std::strerror(child.Finish().error));
        PF_ERR("FAILED, pOpen is NULL");
        return -1;
    }
    int out = -1;
    if (path != nullptr) {
        out = tovu::EmptyWorkFile(path);
        if (out < 0) { PF_ERR("can not open %s", path); }
    }
    const tovu::ChildOutcome ran = child.CopyOutput(out);
    const bool written = ran.error == 0;
    tovu::requests::Outcome outcome;
    outcome.curlStatus = ran.Status();
    tovu::optin::KeepSentCookies(list, HeaderFilePath());
    ReadStatus(ran.errorText, &outcome);
    outcome.end = ran.end;
    if (outcome.curlStatus == tovu::curl::kOperationTimedOut) { outcome.end = tovu::ChildEnd::kTimedOut; }
    if (outcome.curlStatus == tovu::curl::kFileTooLarge) { outcome.end = tovu::ChildEnd::kTooLarge; }
    // The request and curl's words are kept for the messages of a request that failed.
    if (outcome.Failed()) { outcome.request = RequestOf(list); }
    if (!outcome.error.empty()) { outcome.error = MaskAll(outcome.error, list); }
    int result = 0;
    if (path != nullptr && out < 0) { result = -1; }
    if (out >= 0) {
        // Never leave part of a cut answer where a reader would take it for the page.
        if (outcome.end == tovu::ChildEnd::kTooLarge || outcome.end == tovu::ChildEnd::kTimedOut) {
            (void)ftruncate(out, 0);
        }
        if (!written || close(out) != 0) {
            PF_ERR("can not write %s", path);
            result = -1;
        }
    }
    if (outcome.end == tovu::ChildEnd::kTooLarge) {
        PF_ERR("the answer went beyond %lld bytes, request=[%s]", limits.maxBytes, outcome.request.c_str());
    } else if (outcome.end == tovu::ChildEnd::kTimedOut) {
        PF_ERR("no complete answer within %d s, request=[%s]", limits.totalSeconds, outcome.request.c_str());
    } else if (outcome.curlStatus != 0) {
        PF_ERR("%s exited with status %d (%s), request=[%s]", Item(list, 0), outcome.curlStatus,
               outcome.error.c_str(), outcome.request.c_str());
    }
    tovu::requests::Add(std::move(outcome));
    return result;
}

}  // namespace

extern "C" {

ParamContainer *TOVUPFCreateParamContainer(void) noexcept {
    PSZLIST list = tovu::NewList(4096);
    if (list == nullptr) {
        PF_ERR("FAILED, can not allocate pParams");
        return nullptr;
    }
    auto *container = static_cast<ParamContainer *>(std::calloc(1, sizeof(ParamContainer)));
    if (container == nullptr) {
        PF_ERR("FAILED, can not allocate container");
        TLIBCSzListFree(list);
        return nullptr;
    }
    container->pParams = list;
    return container;
}

int TOVUPFPushParam(ParamContainer *pContainer, const char *szParam) noexcept { return PushMasked(pContainer, szParam, nullptr); }

void TOVUPFFreeParamContainer(ParamContainer *pContainer) noexcept {
    if (pContainer == nullptr) { return; }
    if (pContainer->pParams != nullptr) { TLIBCSzListFree(pContainer->pParams); }
    std::free(pContainer);
}

FILE *TOVUPFPopenParamContainer(ParamContainer *pContainer) noexcept {
    if (pContainer == nullptr || pContainer->pParams == nullptr) {
        PF_ERR("FAILED, pContainer is NULL");
        return nullptr;
    }
    const SzList *list = pContainer->pParams;
    if (list->nItem > kMaxArguments) {
        PF_ERR("FAILED, pContainer params out of max excution size");
        return nullptr;
    }
    const char *program = Item(list, 0);
    if (program == nullptr) {
        PF_ERR("FAILED, szCmd is NULL");
        return nullptr;
    }
    char *argv[kMaxArguments + 1] = {};
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = Item(list, i);
        if (item == nullptr) {
            PF_ERR("FAILED, szParams[%d] is NULL", i);
            return nullptr;
        }
        argv[i] = const_cast<char *>(item);
    }
    if (!IsCurl(program)) { return TLIBCPopenv(program, "r", argv); }

    return tovu::Guard<FILE *>(nullptr, "out of memory", [&]() -> FILE * {
        if (!HeaderFileSafe(list)) { return nullptr; }
        auto *child = new tovu::BoundedChild;
        const tovu::requests::Limits limits = tovu::requests::CurrentLimits();
        if (!StartCurl(*child, program, CurlConfig(list) + LimitLines(limits), limits, false)) {
            PF_ERR("FAILED, can not start %s: %s", program, std::strerror(child->Finish().error));
            delete child;
            return nullptr;
        }
        void *cookie = child;
        FILE *stream = fopencookie(cookie, "r", cookie_io_functions_t{CookieRead, nullptr, nullptr, CookieClose});
        if (stream == nullptr) { CookieClose(cookie); }
        return stream;
    });
}

int TOVUPFCurlRunParamContainer(ParamContainer *pContainer, const char *szPath) noexcept {
    if (pContainer == nullptr || pContainer->pParams == nullptr || pContainer->pParams->nItem < 1) { return -1; }
    const SzList *list = pContainer->pParams;
    if (gblShowDebug != 0) {
        for (int i = 0; i < list->nItem; ++i) {
            const char *item = Item(list, i);
            if (item == nullptr) {
                PF_ERR("can not get param=%d", i);
                return -1;
            }
            // The login's answer is not kept while debugging; a page a module fetches during the
            // login still is, or a login that needs a token from it could never work.
            if (std::strcmp(item, "--dump-header") == 0 && szPath != nullptr &&
                std::strcmp(szPath, tovu::paths::kOutput) == 0) {
                szPath = nullptr;
            }
        }
    }
    if (gRouterVar.nDelay > 0) {
        unsigned left = static_cast<unsigned>(gRouterVar.nDelay);
        while (left > 0) { left = sleep(left); }
    }
    const char *program = Item(list, 0);
    if (program != nullptr && IsCurl(program) && list->nItem <= kMaxArguments) {
        return tovu::Guard<int>(-1, "out of memory", [&] { return RunCurl(pContainer, szPath); });
    }
    FILE *stream = TOVUPFPopenParamContainer(pContainer);
    if (stream == nullptr) {
        PF_ERR("FAILED, pOpen is NULL");
        return -1;
    }
    if (szPath == nullptr) {
        LogExitStatus(list, TLIBCPclose(stream));
        return 0;
    }
    int fd = tovu::CreateWorkFile(szPath);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0) { close(fd); }
        PF_ERR("can not open %s", szPath);
        LogExitStatus(list, TLIBCPclose(stream));
        return -1;
    }
    int result = 0;
    char block[kBlock];
    while (true) {
        std::size_t n = std::fread(block, 1, sizeof block, stream);
        if (n > 0 && std::fwrite(block, 1, n, out) != n) {
            PF_ERR("can not write %s", szPath);
            result = -1;
            break;
        }
        if (n < sizeof block) {
            if (std::ferror(stream)) {
                PF_ERR("can not open %s", szPath);
                result = -1;
            }
            break;
        }
    }
    LogExitStatus(list, TLIBCPclose(stream));
    if (std::fclose(out) != 0 && result == 0) {
        PF_ERR("can not write %s", szPath);
        result = -1;
    }
    return result;
}

int TOVUPFCGIUrlToCurlCmd(const char *szLine, ParamContainer **ppContainer, const HashNode *pGateway,
                          const HashNode *pDesc, const char *szJob) noexcept {
    if (szLine == nullptr || *szLine == '\0' || ppContainer == nullptr || pGateway == nullptr || pDesc == nullptr ||
        szJob == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    tovu::ContainerHolder container(TOVUPFCreateParamContainer());
    if (!container) {
        PF_ERR("FAILED to TOVUPFCreateParamContainer()");
        return -1;
    }
    const bool done = tovu::Guard(false, "out of memory", [&] {
        return BuildCommand(szLine, container.get(), pGateway, pDesc, szJob) == 0;
    });
    if (!done) { return -1; }
    *ppContainer = container.release();
    return 0;
}

}  // extern "C"
