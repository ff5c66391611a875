// pfctl router: the gateway settings of /etc/portforward/router.conf. The router password is
// taken from a prompt without echo or from standard input (never from the command line, which
// other users can read), and only its stored (encrypted) form is ever written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "lib/internal/paths.h"
#include "lib/internal/shown.h"
#include "pfctl.h"

namespace pfctl {

namespace {

constexpr std::size_t kMaxPassword = 1023;  // what the library deciphers into

// The terminal's modes before the prompt, for the signal handler to put back.
termios gSavedTerm;
volatile sig_atomic_t gTtyFd = -1;
volatile sig_atomic_t gStopped = 0;
// Written by the handler of a stop: the wait for a key ends at once, whenever the stop came.
volatile sig_atomic_t gWakeFd = -1;

constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE, SIGUSR1, SIGUSR2};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The echo back on before the signal takes its usual course once this returns: the process ends
// (or stops, and is made silent again when it goes on).
void PutTerminalBack(int sig) {
    int saved = errno;
    tcsetattr(gTtyFd, TCSANOW, &gSavedTerm);
    signal(sig, SIG_DFL);
    for (int stop : kStopSignals) {
        if (sig == stop) {
            gStopped = 1;
            ssize_t ignored = write(gWakeFd, "s", 1);
            (void)ignored;
        }
    }
    raise(sig);
    errno = saved;
}

// The terminal without echo while a password is typed. The echo goes off before any prompt is
// shown and nothing typed is flushed, so an answer typed the moment the prompt appears is taken
// and never shown; it comes back on every way out, signals included.
class SilentTerminal {
public:
    SilentTerminal() {
        fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) { return; }
        if (tcgetattr(fd_, &gSavedTerm) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        gTtyFd = fd_;
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) { gWakeFd = wake_[1]; }
        std::size_t i = 0;
        for (int sig : kEndSignals) { Catch(sig, &old_[i++]); }
        for (int sig : kStopSignals) { Catch(sig, &old_[i++]); }
        silent_ = Silence();
    }
    ~SilentTerminal() {
        if (fd_ < 0) { return; }
        tcsetattr(fd_, TCSANOW, &gSavedTerm);
        std::size_t i = 0;
        for (int sig : kEndSignals) { sigaction(sig, &old_[i++], nullptr); }
        for (int sig : kStopSignals) { sigaction(sig, &old_[i++], nullptr); }
        gTtyFd = -1;
        gWakeFd = -1;
        for (int w : wake_) {
            if (w >= 0) { close(w); }
        }
        close(fd_);
    }
    SilentTerminal(const SilentTerminal &) = delete;
    SilentTerminal &operator=(const SilentTerminal &) = delete;

    bool Open() const { return fd_ >= 0; }

    // One line, read as it was typed (typed ahead included); false at the end of input.
    bool Ask(const char *prompt, std::string *line) {
        line->clear();
        if (!silent_ || !Say(prompt)) { return false; }
        for (;;) {
            // A stop may come at any moment, before the wait as well as in it: the handler's byte
            // on the wake pipe ends the wait either way, so the terminal is never read with its
            // echo back on.
            pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int polled = poll(ready, wake_[0] >= 0 ? 2 : 1, -1);
            if (polled < 0 && errno != EINTR) { return false; }
            if (gStopped) {
                // Stopped and continued: silent again, and the prompt shown again.
                gStopped = 0;
                char drained[16];
                while (wake_[0] >= 0 && read(wake_[0], drained, sizeof drained) > 0) {}
                for (int sig : kStopSignals) { Catch(sig, nullptr); }
                if (!Silence() || !Say(prompt)) { return false; }
                continue;
            }
            if (polled <= 0 || ready[0].revents == 0) { continue; }
            char c;
            ssize_t n = read(fd_, &c, 1);
            if (n == 1 && c == '\n') { break; }
            if (n == 1) {
                line->push_back(c);
                continue;
            }
            if (n < 0 && errno == EINTR) { continue; }
            if (n == 0 && !line->empty()) { break; }
            return false;
        }
        if (!line->empty() && line->back() == '\r') { line->pop_back(); }
        return true;
    }

private:
    // Not while the caller ignores the signal: it stays ignored.
    static void Catch(int sig, struct sigaction *old) {
        struct sigaction put {};
        put.sa_handler = PutTerminalBack;
        sigemptyset(&put.sa_mask);  // no SA_RESTART: a stop ends the read, which then asks again
        struct sigaction before {};
        sigaction(sig, &put, &before);
        if (before.sa_handler == SIG_IGN) { sigaction(sig, &before, nullptr); }
        if (old != nullptr) { *old = before; }
    }
    bool Silence() const {
        termios term = gSavedTerm;
        term.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        term.c_lflag |= ECHONL;
        return tcsetattr(fd_, TCSANOW, &term) == 0;
    }
    bool Say(const char *text) const { return write(fd_, text, std::strlen(text)) >= 0; }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool silent_ = false;
    struct sigaction old_[std::size(kEndSignals) + std::size(kStopSignals)] {};
};

// explicit_bzero is not optimised away, as a plain memset before the clear could be. It has to
// come first, because clear sets the size to 0.
void Wipe(std::string *secret) {
    explicit_bzero(secret->data(), secret->size());
    secret->clear();
}

bool ReadPassword(const Args &args, const std::string &address, std::string *plain) {
    if (args.Has("--password-stdin")) {
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') { plain->push_back(static_cast<char>(c)); }
        if (!plain->empty() && plain->back() == '\r') { plain->pop_back(); }
    } else {
        std::string again;
        std::string prompt = "Password for the router " + address + ": ";
        bool open = false, typed = false, same = false;
        {
            SilentTerminal terminal;
            open = terminal.Open();
            typed = terminal.Ask(prompt.c_str(), plain);
            same = typed && terminal.Ask("Again: ", &again) && again == *plain;
        }
        Wipe(&again);
        if (!open || !typed) {
            Error(open ? "no password typed; nothing was changed"
                       : "no terminal to ask for the password on; use --password-stdin");
            Wipe(plain);
            return false;
        }
        if (!same) {
            Error("the two passwords differ; nothing was changed");
            Wipe(plain);
            return false;
        }
    }
    if (plain->empty()) {
        Error("empty password; nothing was changed");
        return false;
    }
    if (plain->size() > kMaxPassword) {
        Error("the password is longer than %zu characters", kMaxPassword);
        Wipe(plain);
        return false;
    }
    return true;
}

// The table again without the named keys (the core's hash cannot drop a key).
bool DropKeys(HashNode *node, const std::vector<const char *> &keys) {
    // The kept pairs go into a new table, and node changes only once the copy is complete; on
    // failure the section still has its old one.
    PSZHASH kept = TLIBCSzHashAlloc(1024);
    List names(TLIBCSzListAlloc(1024));
    if (kept == nullptr || !names) {
        TLIBCSzHashFree(kept);
        return false;
    }
    TLIBCSzListRemoveAll(names.get());
    // The enumeration takes the list by address and may hand back another pointer, so the smart
    // pointer gives up ownership during the call and takes the result afterwards.
    SzList *raw = names.release();
    bool ok = TLIBCSzHashEnumKey(node->pHash, &raw) >= 0;
    names.reset(raw);
    for (int i = 0; ok && i < names->nItem; ++i) {
        const char *key = TLIBCSzListGet(names.get(), i);
        bool drop = false;
        // The key from the file is lowered and the names in keys are not, so callers must pass
        // them in lower case; "Brand" in the file is then dropped as "brand".
        for (const char *k : keys) { drop = drop || Lower(key) == k; }
        if (!drop) { ok = TLIBCSzHashSetValue(&kept, key, TLIBCSzHashGetValue(node->pHash, key)) == 0; }
    }
    if (!ok) {
        TLIBCSzHashFree(kept);
        return false;
    }
    // The old table is freed only after the last value has been copied out of it.
    TLIBCSzHashFree(node->pHash);
    node->pHash = kept;
    return true;
}

int Show(const Args &args) {
    if (args.operands.size() > 1) { return UsageError("router show", "takes at most one router address"); }
    Conf routers;
    std::string problem;
    if (!ReadSettings(kRouterFile, &routers, &problem)) { return Error("%s", problem.c_str()); }
    const std::string *only = args.operands.size() == 1 ? &args.operands[0] : nullptr;
    int shown = 0;
    for (const HashNode *r = routers.get(); r != nullptr; r = r->pNext) {
        if (only != nullptr && *only != r->szName) { continue; }
        std::printf("%s%s\n", shown > 0 ? "\n" : "", tovu::Shown(r->szName).c_str());
        ++shown;
        List keys(TLIBCSzListAlloc(1024));
        if (!keys) { return Error("out of memory"); }
        TLIBCSzListRemoveAll(keys.get());
        SzList *raw = keys.release();
        TLIBCSzHashEnumKey(r->pHash, &raw);
        keys.reset(raw);
        for (int i = 0; i < keys->nItem; ++i) {
            const char *key = TLIBCSzListGet(keys.get(), i);
            const char *value = TLIBCSzHashGetValue(r->pHash, key);
            if (Lower(key) == "pass") {
                value = value == nullptr || *value == '\0' ? "(not set)"
                        : PasswordDeciphers(r)              ? "(set)"
                                                            : "(set, but it cannot be deciphered on this machine: set it again)";
            }
            // A hand-written file may hold what a terminal would obey.
            std::printf("  %s: %s\n", tovu::Shown(key).c_str(), tovu::Shown(value != nullptr ? value : "").c_str());
        }
        if (tovu::Value(r, "method") == nullptr &&
            (tovu::Value(r, "brand") == nullptr || tovu::Value(r, "model") == nullptr || tovu::Value(r, "version") == nullptr)) {
            std::printf("  (no model: reached by UPnP IGD, PCP or NAT-PMP, else the local router description)\n");
        }
    }
    if (only != nullptr && shown == 0) { return Error("no router %s in %s", only->c_str(), kRouterFile); }
    if (shown == 0) { std::printf("no routers; add one with 'pfctl router set ROUTER-IP ...'\n"); }
    return 0;
}

// What a set command asks for, checked on its own before any file is read.
struct SetRequest {
    // type and port point into the Args they came from, so that object must outlive the request. A
    // null pointer means that the option was not given.
    std::string address;
    const std::string *type = nullptr;
    const std::string *port = nullptr;
    // Says that a password is to be read later; the password itself is not kept here.
    bool password = false;
};

int CheckSetRequest(const Args &args, SetRequest *request) {
    if (args.operands.size() != 1) { return UsageError("router set", "needs one router address"); }
    request->address = args.operands[0];
    if (!tovu::IsDottedIpv4(request->address)) { return Error("\"%s\" is not an IPv4 address", request->address.c_str()); }
    for (const char *name : {"--brand", "--model", "--version"}) {
        const std::string *v = args.Value(name);
        if (v != nullptr && !tovu::IsPathComponent(*v)) { return Error("%s: \"%s\" is not a directory name", name, v->c_str()); }
        if (v != nullptr && args.Has("--local")) { return UsageError("router set", "%s and --local exclude each other", name); }
    }
    request->type = args.Value("--conn-type");
    if (request->type != nullptr && *request->type != "http" && *request->type != "https") {
        return Error("--conn-type: \"%s\" is neither http nor https", request->type->c_str());
    }
    const std::string *port = request->port = args.Value("--conn-port");
    if (port != nullptr && (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos ||
                            TOVUPFIsValidPortNo(std::stoi(*port)) != 1)) {
        return Error("--conn-port: \"%s\" is not a port number (1 to 65535)", port->c_str());
    }
    request->password = args.Has("--password") || args.Has("--password-stdin");
    if (args.Has("--password") && args.Has("--password-stdin")) {
        return UsageError("router set", "--password and --password-stdin exclude each other");
    }
    if (args.Has("--default-account") && (request->password || args.Has("--user"))) {
        return UsageError("router set", "--default-account excludes --user and the password");
    }
    return 0;
}

// The router's section in the list, added with the defaults of a new router when missing.
HashNode *SectionFor(Conf *routers, const SetRequest &request) {
    for (HashNode *r = routers->get(); r != nullptr; r = r->pNext) {
        if (request.address == r->szName) { return r; }
    }
    // The new section is filled in memory only; it reaches the file when Set writes the list.
    HashNode *node = TOVUPFHashNodeNew(nullptr, request.address.c_str());
    if (node == nullptr || node->pHash == nullptr) {
        TOVUPFConfFree(node);
        return nullptr;
    }
    // Appending takes the head by address, because an empty list gets a new head. Ownership is
    // released for the call and taken back right after it, and from then on the list frees the
    // node.
    HashNode *head = routers->release();
    TOVUPFHashNodeAppend(&head, node);
    routers->reset(head);
    // A new router with --conn-type https and no port gets 443, otherwise 80. An explicit
    // --conn-port replaces this in ApplyOptions; for a section that already exists, changing the
    // type leaves its port alone.
    bool https = request.type != nullptr && *request.type == "https";
    if (TLIBCSzHashSetValue(&node->pHash, "conn_type", https ? "https" : "http") != 0 ||
        TLIBCSzHashSetValue(&node->pHash, "conn_port", https ? "443" : "80") != 0) {
        return nullptr;
    }
    return node;
}

// 0, or the exit status of a refused value (said) or of a failed change.
int ApplyOptions(const Args &args, const SetRequest &request, HashNode *node) {
    std::vector<std::pair<const char *, std::string>> values;
    for (const char *name : {"brand", "model", "version"}) {
        if (const std::string *v = args.Value(std::string("--") + name)) { values.emplace_back(name, *v); }
    }
    if (request.type != nullptr) { values.emplace_back("conn_type", *request.type); }
    if (request.port != nullptr) { values.emplace_back("conn_port", *request.port); }
    if (const std::string *user = args.Value("--user")) { values.emplace_back("user", *user); }
    if (!ProtocolValues(args, &values)) { return kFailed; }
    if (request.password || args.Has("--user")) { values.emplace_back("use_custom_account", "on"); }
    if (args.Has("--default-account")) { values.emplace_back("use_custom_account", "off"); }
    for (const auto &[key, value] : values) {
        if (TLIBCSzHashSetValue(&node->pHash, key, value.c_str()) != 0) { return Error("out of memory"); }
    }
    if (args.Has("--local") && !DropKeys(node, {"brand", "model", "version"})) { return Error("out of memory"); }
    const std::string *url = args.Value("--upnp-url");
    if (url != nullptr && url->empty() && !DropKeys(node, {"upnp_url"})) { return Error("out of memory"); }
    return 0;
}

// The section as it now stands must make a router the library can drive.
int CheckSection(const Args &args, const SetRequest &request, const HashNode *node) {
    int named = 0;
    for (const char *key : {"brand", "model", "version"}) { named += tovu::Value(node, key) != nullptr ? 1 : 0; }
    if (named != 0 && named != 3) {
        return Error("--brand, --model and --version go together (or --local for the local router)");
    }
    const char *custom = tovu::Value(node, "use_custom_account");
    bool own = custom != nullptr && std::strcmp(custom, "on") == 0;
    if (own && tovu::Value(node, "user") == nullptr) { return Error("the router's own account needs --user"); }
    if (own && !request.password && tovu::Value(node, "pass") == nullptr) {
        return Error("the router's own account needs a password (--password or --password-stdin)");
    }
    if (own && !request.password && !PasswordDeciphers(node)) {
        return Error("the stored password of router %s cannot be deciphered on this machine; give it again with "
                     "--password or --password-stdin",
                     request.address.c_str());
    }
    if (named == 3) {
        std::string dir = std::string(kDbRoot) + "/" + tovu::Value(node, "brand") + "/" + tovu::Value(node, "model") + "/" +
                          tovu::Value(node, "version");
        const std::string model = tovu::Shown(std::string(tovu::Value(node, "brand")) + " " + tovu::Value(node, "model") +
                                              "(" + tovu::Value(node, "version") + ")");
        struct stat st {};
        bool installed = stat((dir + "/router.des").c_str(), &st) == 0 && stat((dir + "/router.tov").c_str(), &st) == 0;
        if (!installed && !args.Has("--force")) {
            return Error("the installed router database has no %s (see 'pfctl models'); nothing was changed. "
                         "--force saves it all the same",
                         model.c_str());
        }
        // Saved for a database to come: until then an apply cannot drive the router, so say it now.
        if (!installed) {
            std::fprintf(stderr,
                         "pfctl: warning: the installed router database has no %s; saved all the same, but an apply "
                         "cannot reach this router by its web pages until a database with it is installed\n",
                         model.c_str());
        }
    }
    return 0;
}

// Only the stored form of the password is ever kept, in the section and nowhere else.
int StorePassword(const Args &args, const SetRequest &request, HashNode *node) {
    std::string plain;
    if (!ReadPassword(args, request.address, &plain)) { return kFailed; }
    char buffer[4096] = {};
    errno = 0;
    int ok = TLIBCCryptSzEncrypt(plain.c_str(), buffer, sizeof buffer);
    int why = errno;
    Wipe(&plain);
    if (ok == 0) {
        return Error("cannot encrypt the password: the machine's key /etc/tovu/pf_secret.key cannot be made or read%s%s; "
                     "nothing was changed",
                     why != 0 ? ": " : "", why != 0 ? std::strerror(why) : "");
    }
    int rc = TLIBCSzHashSetValue(&node->pHash, "pass", buffer) != 0 ? Error("out of memory") : 0;
    explicit_bzero(buffer, sizeof buffer);
    return rc;
}

// The caller holds the settings lock from the read to the write. The password comes after the
// other checks, so nobody types one for a change that is then refused.
int Set(const Args &args) {
    SetRequest request;
    if (int rc = CheckSetRequest(args, &request); rc != 0) { return rc; }
    Conf routers;
    std::string problem;
    if (!ReadSettings(kRouterFile, &routers, &problem)) { return Error("%s; nothing was changed", problem.c_str()); }
    HashNode *node = SectionFor(&routers, request);
    if (node == nullptr) { return Error("out of memory"); }
    if (int rc = ApplyOptions(args, request, node); rc != 0) { return rc; }
    if (int rc = CheckSection(args, request, node); rc != 0) { return rc; }
    if (request.password) {
        if (int rc = StorePassword(args, request, node); rc != 0) { return rc; }
    }
    if (!WriteSettings(kRouterFile, routers.get(), &problem)) { return Error("%s; nothing was changed", problem.c_str()); }
    std::printf("router %s saved\n", request.address.c_str());
    return 0;
}

// What a port-mapping protocol made on the router goes with it, while its settings still say
// how to reach it. One it cannot reach keeps our record of them: the next apply (of any router)
// tries again.
void RemoveOurMappings(const HashNode *router) {
    const char *method = tovu::Value(router, "method");
    const char *brand = tovu::Value(router, "brand");
    const char *model = tovu::Value(router, "model");
    const bool web = method != nullptr && method[0] != '\0'
                         ? Lower(method) == "web"
                         : brand != nullptr && brand[0] != '\0' && model != nullptr && model[0] != '\0';
    if (web) { return; }
    int removed = TOVUPFMappingsRemove(router->szName);
    if (removed > 0) {
        std::printf("removed %d mapping%s of ours from %s\n", removed, removed == 1 ? "" : "s", router->szName);
    } else if (removed < 0) {
        std::printf("could not remove our mappings from %s (%s): what our record holds of them stays, and the next "
                    "apply tries again\n",
                    router->szName, tovu::Shown(TOVUPFErrorLast()->szMessage).c_str());
    }
}

int Remove(const Args &args) {
    if (args.operands.size() != 1) { return UsageError("router remove", "needs one router address"); }
    const std::string &address = args.operands[0];
    Conf routers;
    std::string problem;
    if (!ReadSettings(kRouterFile, &routers, &problem)) { return Error("%s; nothing was changed", problem.c_str()); }
    HashNode *head = routers.release();
    bool found = false;
    for (HashNode **link = &head; *link != nullptr; link = &(*link)->pNext) {
        if (address != (*link)->szName) { continue; }
        RemoveOurMappings(*link);
        HashNode *gone = *link;
        *link = gone->pNext;
        gone->pNext = nullptr;
        TOVUPFConfFree(gone);
        found = true;
        break;
    }
    routers.reset(head);
    if (!found) { return Error("no router %s in %s", address.c_str(), kRouterFile); }
    if (!WriteSettings(kRouterFile, routers.get(), &problem)) { return Error("%s; nothing was changed", problem.c_str()); }
    std::printf("router %s removed\n", address.c_str());
    // Its rules are the administrator's to keep or drop; say that they now lead nowhere.
    Conf rules;
    if (ReadSettings(kRuleFile, &rules, &problem)) {
        int left = 0;
        for (const HashNode *r = rules.get(); r != nullptr; r = r->pNext) {
            const char *ip = tovu::Value(r, "r_ip");
            left += ip != nullptr && address == ip ? 1 : 0;
        }
        if (left > 0) {
            std::printf("%d rule%s still name%s %s; see 'pfctl rules list --router %s'\n", left, left == 1 ? "" : "s",
                        left == 1 ? "s" : "", address.c_str(), address.c_str());
        }
    }
    return 0;
}

}  // namespace

int CmdRouterShow(const Args &args) { return Show(args); }

int CmdRouterSet(const Args &args) {
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    return Set(args);
}

int CmdRouterRemove(const Args &args) {
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    return Remove(args);
}

}  // namespace pfctl
