#include "apply_road.h"
#include "router_choice.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

namespace pfapply {

namespace {

constexpr const char *kProgressFile = "/tmp/pfProgress";
constexpr const char *kOutputFile = "/tmp/pfOutput";

// Job name and description keys of the login check: the script's "check login" section fetches
// a page that shows "logged in text" of the "global" section only to a logged-in user.
constexpr const char *kCheckJob = "check login";
constexpr const char *kLoggedInKey = "logged in text";

struct ConfDeleter {
    void operator()(HashNode *p) const { TOVUPFConfFree(p); }
};
struct ScriptDeleter {
    void operator()(ListNode *p) const { TOVURouterScriptFree(p); }
};
using Conf = std::unique_ptr<HashNode, ConfDeleter>;
using Script = std::unique_ptr<ListNode, ScriptDeleter>;

class Run {
public:
    Run(const Options &options, FILE *out) : options_(options), out_(out) {}
    int Go();

private:
    void Say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    int Fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void ShowProgress();
    const char *Value(const char *section, const char *key) const {
        return TOVUPFConfGetValueByKey(desc_.get(), section, key);
    }
    int DeleteTotal() const;
    std::string CheckLogin();
    void Logout();

    const Options &options_;
    FILE *out_;
    const HashNode *gateway_ = nullptr;
    Conf desc_;
    Script script_;
    long progressSeen_ = 0;
};

void Run::Say(const char *fmt, ...) {
    std::fputs("pf-apply: ", out_);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out_, fmt, ap);
    va_end(ap);
    std::fputc('\n', out_);
    std::fflush(out_);
}

int Run::Fail(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog(LOG_ERR, "pf-apply: %s", text);
    Say("failed: %s", text);
    return 1;
}

// Echoes the lines that the library added to the progress file since the last look.
void Run::ShowProgress() {
    std::ifstream in(kProgressFile, std::ios::binary);
    if (!in) { return; }
    in.seekg(progressSeen_);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) { break; }  // an unfinished line is shown next time
        progressSeen_ += static_cast<long>(line.size()) + 1;
        Say("progress %s", line.c_str());
    }
}

// What the delete jobs will report as their total: every entry of a page cleared one by one,
// or all of them at once.
int Run::DeleteTotal() const {
    int total = 0;
    for (const char *page : {"PF port page", "PF range page"}) {
        const char *type = Value(page, "delete type");
        const char *max = Value(page, "max rule");
        if (type == nullptr || max == nullptr) { continue; }
        int n = std::atoi(max);
        if ((strcasecmp(type, "one") == 0 || strcasecmp(type, "all") == 0) && n > 0) { total += n; }
    }
    return total;
}

// Visible text of a page, tags dropped and blanks folded, cut for a log line. An error page
// repeats its title as its heading ("401 Unauthorized", "Unauthorized"): said once.
std::string TextOf(const std::string &page);

std::string Folded(const std::string &page) {
    std::string text;
    bool inTag = false;
    for (char c : page) {
        if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
            c = ' ';
        }
        if (inTag) { continue; }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!text.empty() && text.back() != ' ') { text += ' '; }
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') { text.pop_back(); }
    return text;
}

std::string TextOf(const std::string &page) {
    std::string lower = page;
    for (char &c : lower) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    std::size_t open = lower.find("<title>");
    std::size_t close = lower.find("</title>");
    std::string text = Folded(page);
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string title = Folded(page.substr(open + 7, close - open - 7));
        std::string rest = Folded(page.substr(0, open) + " " + page.substr(close + 8));
        auto endsWith = [](const std::string &a, const std::string &b) {
            return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
        };
        if (rest.empty() || endsWith(title, rest)) {
            text = title;
        } else if (title.empty() || rest.rfind(title, 0) == 0) {
            text = rest;
        } else {
            text = title + ": " + rest;
        }
    }
    return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

// The library does not judge the router's answers (curl's status and the pages are not looked
// at), so a refused login, an error page or a router that is not there would otherwise look like
// success. One page that only a logged-in user sees settles it before anything is changed.
// Returns an empty text when logged in, else what went wrong.
std::string Run::CheckLogin() {
    if (RouterDBOpsGetSection(script_.get(), kCheckJob) == nullptr) { return {}; }
    unlink(kOutputFile);  // an answer left from the login must not pass for the check's
    if (TOVUPFRunSpecificJob(nullptr, gateway_, desc_.get(), kCheckJob) != 0) { return "the login check could not run"; }
    std::ifstream in(kOutputFile, std::ios::binary);
    std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (answer.empty()) { return "the router did not answer"; }
    const char *marker = Value("global", kLoggedInKey);
    if (marker == nullptr || *marker == '\0' || answer.find(marker) != std::string::npos) { return {}; }
    return "the router refused the login, answering \"" + TextOf(answer) + "\"";
}

void Run::Logout() {
    Say("logging out");
    if (TOVUPFRunSpecificJob(nullptr, gateway_, desc_.get(), "logout") != 0) {
        syslog(LOG_ERR, "pf-apply: logout from %s failed", gateway_->szName);
    }
}

int Run::Go() {
    std::string chosen;
    std::string unchosen;
    if (!ChooseRouter(options_.router, &chosen, &unchosen)) { return Fail("%s", unchosen.c_str()); }
    // Only the chosen router's section is read: another router's password that no longer
    // deciphers must not cost this one.
    HashNode *read = nullptr;
    if (TOVUPFConfGet(&read, "/etc/portforward/router.conf", 0, 0, chosen.c_str()) < 0) { read = nullptr; }
    Conf gateways(read);
    if (!gateways) {
        return Fail("no gateway settings for %s in /etc/portforward/router.conf (or its stored password does not "
                    "decipher on this machine: set it again)", chosen.c_str());
    }
    for (const HashNode *g = gateways.get(); g != nullptr; g = g->pNext) {
        if (chosen == g->szName) {
            gateway_ = g;
            break;
        }
    }
    if (gateway_ == nullptr) { return Fail("no gateway settings for router %s", options_.router.c_str()); }
    const char *router = gateway_->szName;

    Conf rules(TOVUPFRuleGet());
    Conf mine(rules ? TOVUPFRuleGetByIp(rules.get(), router) : nullptr);

    gRouterVar.nDelay = options_.delay;
    std::snprintf(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, "%s", options_.sourceIp.c_str());
    gblShowDebug = options_.debug ? 1 : 0;
    gblRun = options_.dryRun ? 0 : 1;

    unsigned int addTotal = rules ? TOVUPFCountJobNumber(rules.get(), router, nullptr) : 0;
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    if (TOVUPFRouterDBLoadDescAndOpsByIp(gateway_, &desc, &script) != 0 || desc == nullptr) {
        TOVUPFConfFree(desc);
        TOVURouterScriptFree(script);
        return Fail("cannot load the router database for %s", router);
    }
    desc_.reset(desc);
    script_.reset(script);
    if (desc->pHash != nullptr) {
        const char *type = TLIBCSzHashGetValue(desc->pHash, "router type");
        if (type != nullptr && strcasecmp(type, "upnp") == 0) {
            Say("%s is set up through UPnP, not through its pages: nothing to do", router);
            return 0;
        }
    }

    int enabled = 0;
    for (const HashNode *r = mine.get(); r != nullptr; r = r->pNext) {
        const char *on = r->pHash ? TLIBCSzHashGetValue(r->pHash, "enabled") : nullptr;
        if (on != nullptr && std::strcmp(on, "1") == 0) { ++enabled; }
    }
    gRouterVar.nAddTotal = static_cast<int>(addTotal);
    gRouterVar.nAddJobNum = static_cast<int>(addTotal);
    gRouterVar.nDelTotal = DeleteTotal();
    // The delete jobs clear every entry slot of a page, used or not.
    Say("router %s: %d enabled rule%s, %u add job%s, %d entry slot%s to clear", router, enabled, enabled == 1 ? "" : "s",
        addTotal, addTotal == 1 ? "" : "s", gRouterVar.nDelTotal, gRouterVar.nDelTotal == 1 ? "" : "s");

    Say("logging in");
    if (TOVUPFRunSpecificJob(nullptr, gateway_, desc_.get(), "login") != 0) {
        return Fail("login to %s failed", router);
    }
    // With requests held back there is no answer to judge.
    bool heldBack = options_.debug && options_.dryRun && gRouterVar.blLocalRouter == 1;
    if (!heldBack) {
        std::string problem = CheckLogin();
        if (!problem.empty()) { return Fail("login to %s failed: %s; nothing was changed", router, problem.c_str()); }
    }

    // Each rule is translated on its own, so a rule that does not fit the router's pages adds
    // no half of itself.
    HashNode *jobs = nullptr;
    int translated = 0;
    bool allFit = true;
    for (const HashNode *r = mine.get(); r != nullptr; r = r->pNext) {
        const char *on = r->pHash ? TLIBCSzHashGetValue(r->pHash, "enabled") : nullptr;
        if (on == nullptr || std::strcmp(on, "1") != 0) { continue; }
        HashNode *own = nullptr;
        if (TOVUPFRuleToJobList(desc_.get(), r, &own) != 0 || own == nullptr) {
            TOVUPFConfFree(own);
            syslog(LOG_ERR, "pf-apply: rule %s does not fit the pages of %s", r->szName, router);
            Say("rule %s does not fit the pages of %s: left out", r->szName, router);
            allFit = false;
            continue;
        }
        TOVUPFHashNodeAppend(&jobs, own);
        ++translated;
    }
    Conf jobList(jobs);
    int jobCount = TOVUPFCountNodeNumber(jobList.get(), nullptr);

    // A page that takes every rule in one request has only "max rule" slots: more jobs than
    // that would silently never reach the router, so refuse before anything is changed.
    for (const auto &[page, job] : {std::pair{"PF port page", "PF add port"}, std::pair{"PF range page", "PF add range"}}) {
        const char *max = Value(page, "max rule");
        int slots = max != nullptr ? std::atoi(max) : 0;
        int wanted = TOVUPFCountNodeNumber(jobList.get(), job);
        if (TOVUPFIsAddPerRule(desc_.get(), page) == 0 && slots > 0 && wanted > slots) {
            Logout();
            return Fail("%s of %s takes at most %d rules, the rules need %d; nothing was changed", page, router,
                        slots, wanted);
        }
    }

    if (gRouterVar.nDelTotal > 0) {
        Say("clearing the old entries");
        int rc = TOVUPFRunSpecificJob(nullptr, gateway_, desc_.get(), "PF delete port");
        ShowProgress();
        if (rc != 0) {
            Logout();
            return Fail("clearing the old entries of %s failed", router);
        }
    }

    if (jobList) {
        Say("applying %d rules as %d jobs", translated, jobCount);
        if (TOVUPFCGIRunJobList(jobList.get(), gateway_, 1) != 0) {
            Logout();
            return Fail("applying the rules to %s failed", router);
        }
        if (heldBack) {
            Logout();
            Say("dry run: the requests of the %d jobs were shown, not sent", jobCount);
            return allFit ? 0 : 1;
        }
        TOVUPFReportProgress("PF add port", jobCount);
        ShowProgress();
    }
    Logout();
    Say("done: %d of %d enabled rule%s applied to %s", translated, enabled, enabled == 1 ? "" : "s", router);
    return allFit ? 0 : 1;
}

}  // namespace

int Apply(const Options &options, FILE *out) {
    TOVUPFInit();
    TOVUPFInitRouterVar(&gRouterVar);
    int rc;
    try {
        Run run(options, out);
        rc = run.Go();
    } catch (const std::exception &e) {
        syslog(LOG_ERR, "pf-apply: %s", e.what());
        rc = 1;
    }
    if (options.freeLibrary) { TOVUPFFree(); }
    return rc;
}

}  // namespace pfapply
