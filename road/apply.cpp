// The one road that applies a router's rules: settings, rules, checks, login, clearing, the new
// entries, the router's own table read back, logout. The job runner sends what the scripts say
// and never looks at the answers; this road judges every answer where the router's description
// says how, and reports per rule what the router holds afterwards.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tovu/core.h>
#include <tovu/netsdk.h>
#include <tovu/portforward.h>

#include "routerdb/desc_keys.h"
#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/request_log.h"
#include "lib/internal/secret.h"
#include "lib/internal/text.h"
#include "web/job_runner.h"
#include "web/specific_job.h"
#include "web/substitute.h"
#include "portmap/portmap.h"

namespace {

constexpr const char *kOutput = tovu::paths::kOutput;
constexpr const char *kCheckJob = "check login";
constexpr const char *kReadJob = "read table";
// Filled values stop at this length: a longer account would go out cut.
constexpr std::size_t kMaxFilledBytes = 1023;

struct PageOfJob {
    const char *job;
    const char *page;
};
constexpr PageOfJob kAddPages[] = {{"PF add port", "PF port page"}, {"PF add range", "PF range page"}};

// The description section of a job's page; "global" for the login, logout and the road's own jobs.
const char *PageOf(const char *job) {
    for (const char *j : {"PF add port", "PF delete port", "PF add range", "PF delete range"}) {
        if (tovu::EqualsNoCase(job, j)) { return TOVUPFGetDescPageByUrl(job); }
    }
    return "global";
}

bool IsDottedIpv4(std::string_view text) {
    if (text.empty() || text.size() > 15) { return false; }
    in_addr addr{};
    std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) { return false; }
    char back[INET_ADDRSTRLEN] = {};
    // inet_pton takes no leading zeros or short forms, but say so plainly: one form only.
    return inet_ntop(AF_INET, &addr, back, sizeof back) != nullptr && copy == back;
}

bool IsPortNumber(std::string_view text, int *port) {
    if (text.empty() || text.size() > 5) { return false; }
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') { return false; }
        n = n * 10 + (c - '0');
    }
    *port = n;
    return n >= 1 && n <= 65535;
}

struct PortItem {
    int low = 0;
    int high = 0;
    bool range = false;
};

// A port list as the rules hold it: items between commas (empty ones ignored), each a port or
// "low-high" in either order. Anything else is refused with the reason.
bool ParsePorts(std::string_view text, std::vector<PortItem> *items, std::string *why) {
    bool ok = true;
    tovu::ForEachCommaItem(text, [&](std::string_view item) {
        PortItem p;
        std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            ok = IsPortNumber(item, &p.low);
            p.high = p.low;
        } else {
            p.range = true;
            ok = IsPortNumber(item.substr(0, dash), &p.low) && IsPortNumber(item.substr(dash + 1), &p.high);
            if (ok && p.low > p.high) { std::swap(p.low, p.high); }
        }
        if (!ok) {
            *why = "\"" + std::string(item.substr(0, 32)) + "\" is not a port (1 to 65535) or a range of ports";
            return false;
        }
        items->push_back(p);
        return true;
    });
    if (ok && items->empty()) {
        *why = "no port";
        return false;
    }
    return ok;
}

// Rule names are section names and show in logs and reports, never in a request: refuse only
// what could break a section header or forge a log line (control bytes, "]", a leading "[",
// bytes that are not UTF-8).
bool IsSafeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '[' || name.front() == ' ') { return false; }
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == ']') { return false; }
        if (c < 0x80) { continue; }
        int more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (more < 0 || c == 0xc0 || c == 0xc1 || c > 0xf4 || i + more >= name.size()) {
            return false;
        }
        for (int k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) { return false; }
        }
        i += more;
    }
    return true;
}

const char *Value(const HashNode *node, const char *key) {
    return node != nullptr && node->pHash != nullptr ? TLIBCSzHashGetValue(node->pHash, key) : nullptr;
}

bool Enabled(const HashNode *rule) {
    const char *on = Value(rule, "enabled");
    return on != nullptr && std::strcmp(on, "1") == 0;
}

// Visible text of a page, tags dropped and blanks folded.
std::string Folded(std::string_view page) {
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
        if (std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c))) {
            if (!text.empty() && text.back() != ' ') { text += ' '; }
        } else {
            text += c;
        }
        if (text.size() > 120) { break; }
    }
    while (!text.empty() && text.back() == ' ') { text.pop_back(); }
    return text;
}

// The page's text for a message, cut short. An error page repeats its title as its heading
// ("401 Unauthorized", then "Unauthorized"): said once.
std::string TextOf(std::string_view page) {
    std::string lower(page.substr(0, 4096));
    for (char &c : lower) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    std::size_t open = lower.find("<title>");
    std::size_t close = open == std::string::npos ? open : lower.find("</title>", open);
    std::string text = Folded(page);
    if (close != std::string::npos) {
        std::string title = Folded(page.substr(open + 7, close - open - 7));
        std::string rest = Folded(std::string(page.substr(0, open)) + " " + std::string(page.substr(close + 8)));
        bool repeats = rest.size() <= title.size() && title.compare(title.size() - rest.size(), rest.size(), rest) == 0;
        if (repeats || rest.empty()) {
            text = title;
        } else if (title.empty() || rest.rfind(title, 0) == 0) {
            text = rest;
        } else {
            text = title + " " + rest;
        }
    }
    return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

std::string ReadAnswer(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { return {}; }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RuleRun {
    const HashNode *rule = nullptr;
    TOVUPFRuleReport *report = nullptr;
    tovu::HashChain jobs;       // the rule's own jobs, in order
    bool valid = false;
    bool answered = false;      // a judged answer confirmed it
};

// What the judging of one job found.
enum class Verdict { kAccepted, kConfirmed, kRefused, kStop };

class Road {
public:
    Road(const TOVUPFApplyOptions &options, TOVUPFApplyReport *report) : options_(options), report_(report) {}
    int Go();

private:
    void Step(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    int Fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    const char *Desc(const char *section, const char *key) const {
        return TOVUPFConfGetValueByKey(desc_.get(), section, key);
    }
    const char *JudgeKey(const char *job, const char *key) const;
    std::string Mask(std::string_view text) const { return tovu::MaskSecret(text, password_.c_str()); }

    bool ChooseGateway();
    bool CheckGateway();
    bool LoadRules();
    void CheckRule(RuleRun &run);
    bool CheckCapacity();
    Verdict Judge(const char *job, std::string *why, bool answerKept = true);
    bool RunJob(const HashNode *job, int index, const char *name);
    bool Login();
    bool LoginFailed(const std::string &why);
    int ClearSlots() const;
    bool Clear();
    bool AddRule(RuleRun &r, int *index, tovu::HashChain *batch, bool *inBatch);
    bool AddBatch(tovu::HashChain &batch, const std::vector<RuleRun *> &batched);
    bool AddAll();
    void ReadBack();
    void Logout();
    void DryRun();
    void StopRules(const std::string &why);
    int ByProtocol(const std::string &how);
    int Finish();

    const TOVUPFApplyOptions &options_;
    TOVUPFApplyReport *report_;
    tovu::HashChain gateways_;
    const HashNode *gateway_ = nullptr;
    tovu::HashChain rules_;
    tovu::HashChain mine_;
    tovu::HashChain desc_;
    tovu::ScriptChain script_;
    std::vector<RuleRun> runs_;
    std::string user_;
    std::string password_;
    bool loggedIn_ = false;
    bool reachable_ = true;  // false once a request timed out or found nobody
    bool failed_ = false;
    int jobsDone_ = 0;
    int jobTotal_ = 0;
};

void Road::Step(const char *fmt, ...) {
    if (options_.pSteps == nullptr) { return; }
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(options_.pSteps, fmt, ap);
    va_end(ap);
    std::fputc('\n', options_.pSteps);
    std::fflush(options_.pSteps);
}

int Road::Fail(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string masked = Mask(text);
    PF_ERR("%s", masked.c_str());
    if (report_->szError[0] == '\0') { tovu::CopyFixed(report_->szError, sizeof report_->szError, masked); }
    failed_ = true;
    return TOVUPF_APPLY_FAILED;
}

// A judging key of the job's page, else of "global".
const char *Road::JudgeKey(const char *job, const char *key) const {
    const char *v = Desc(PageOf(job), key);
    return v != nullptr ? v : Desc("global", key);
}

void Road::StopRules(const std::string &why) {
    for (RuleRun &r : runs_) {
        if (r.report->nStatus == TOVUPF_RULE_NOT_SENT && r.report->szReason[0] == '\0') {
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, why);
        }
    }
}

// The sections that hold keys, read without deciphering any password: what the choice of a
// router may go by when another router's password no longer deciphers.
std::vector<std::string> RouterNames() {
    std::vector<std::string> names;
    tovu::ListHolder list(tovu::NewList(1024));
    if (!list || TLIBCFileEnumSection(tovu::paths::kRouterConf, list.addr()) < 0) { return names; }
    for (int i = 0; i < list->nItem; ++i) {
        const char *name = TLIBCSzListGet(list.get(), i);
        tovu::HashHolder table(TLIBCSzHashAlloc(512));
        if (name != nullptr && table && TLIBCFileGetSection(tovu::paths::kRouterConf, name, table.addr()) > 0) {
            names.emplace_back(name);
        }
    }
    return names;
}

bool Road::ChooseGateway() {
    std::string wanted = options_.szRouter != nullptr ? options_.szRouter : "";
    if (wanted.empty()) {
        std::vector<std::string> names = RouterNames();
        if (names.empty()) {
            Fail("no router settings in /etc/portforward/router.conf");
            return false;
        }
        if (names.size() == 1) {
            wanted = names.front();
        } else {
            char gateway[32] = {};
            if (TOVUNetDefaultGatewayGet(gateway, sizeof gateway) != 0 || gateway[0] == '\0') {
                Fail("/etc/portforward/router.conf holds several routers and there is no default gateway");
                return false;
            }
            wanted = gateway;
        }
    }
    // Only the chosen router's section is read, so that another router's password that no
    // longer deciphers costs that router alone.
    HashNode *read = nullptr;
    if (TOVUPFConfGet(&read, tovu::paths::kRouterConf, 0, 0, wanted.c_str()) < 0) { read = nullptr; }
    gateways_.reset(read);
    for (const HashNode *g = gateways_.get(); g != nullptr; g = g->pNext) {
        if (wanted == g->szName) {
            gateway_ = g;
            break;
        }
    }
    tovu::CopyFixed(report_->szRouter, sizeof report_->szRouter, wanted);
    if (gateway_ == nullptr) {
        Fail("no usable settings for router %s in /etc/portforward/router.conf (absent, or its stored password "
             "does not decipher on this machine: set it again)", wanted.c_str());
        return false;
    }
    return true;
}

// The router's settings become part of every request line: refuse what would change its meaning.
bool Road::CheckGateway() {
    auto refuse = [&](const std::string &why) {
        Fail("the settings of router %s cannot be used: %s; nothing was sent", gateway_->szName, why.c_str());
        StopRules("the router's settings cannot be used");
        return false;
    };
    if (!IsDottedIpv4(gateway_->szName)) { return refuse("its name is not a dotted IPv4 address"); }
    const char *type = Value(gateway_, "conn_type");
    if (type != nullptr && !tovu::EqualsNoCase(type, "http") && !tovu::EqualsNoCase(type, "https")) {
        return refuse("conn_type must be http or https");
    }
    const char *port = Value(gateway_, "conn_port");
    int n = 0;
    if (port != nullptr && !IsPortNumber(port, &n)) { return refuse("conn_port is not a port number (1 to 65535)"); }
    // Measured percent-encoded, the longest form a page may take it in.
    for (const auto &[what, text] : {std::pair{"the user name", &user_}, std::pair{"the password", &password_}}) {
        if (tovu::PercentEncode(*text).size() > kMaxFilledBytes) {
            return refuse(std::string(what) + " is too long (at most " + std::to_string(kMaxFilledBytes) +
                          " bytes once percent-encoded)");
        }
    }
    return true;
}

bool Road::LoadRules() {
    rules_.reset(TOVUPFRuleGet());
    if (rules_) { mine_.reset(TOVUPFRuleGetByIp(rules_.get(), gateway_->szName)); }
    int n = 0;
    for (const HashNode *r = mine_.get(); r != nullptr; r = r->pNext) { n += Enabled(r) ? 1 : 0; }
    if (n > 0) {
        report_->pRules = static_cast<TOVUPFRuleReport *>(std::calloc(static_cast<std::size_t>(n), sizeof(TOVUPFRuleReport)));
        if (report_->pRules == nullptr) {
            Fail("out of memory");
            return false;
        }
    }
    report_->nRules = n;
    runs_.reserve(static_cast<std::size_t>(n));
    int i = 0;
    for (const HashNode *r = mine_.get(); r != nullptr; r = r->pNext) {
        if (!Enabled(r)) { continue; }
        RuleRun run;
        run.rule = r;
        run.report = &report_->pRules[i++];
        run.report->nStatus = TOVUPF_RULE_NOT_SENT;
        tovu::CopyFixed(run.report->szRule, sizeof run.report->szRule, r->szName);
        runs_.push_back(std::move(run));
    }
    return true;
}

// Values a page cannot take are refused here, before any request: the router would otherwise
// get a request line that means something else, or nothing at all.
void Road::CheckRule(RuleRun &run) {
    TOVUPFRuleReport &rep = *run.report;
    const HashNode *rule = run.rule;
    auto refuse = [&](const std::string &why) {
        rep.nStatus = TOVUPF_RULE_INVALID;
        tovu::CopyFixed(rep.szReason, sizeof rep.szReason, why);
        PF_ERR("rule %s of router %s refused: %s", IsSafeName(rule->szName) ? rule->szName : "(bad name)",
               gateway_->szName, why.c_str());
    };
    const char *proto = Value(rule, "protocol name");
    const char *sip = Value(rule, "s_ip");
    const char *sport = Value(rule, "s_port");
    const char *rport = Value(rule, "r_port");
    if (proto != nullptr && TOVUPFIsValidProto(proto)) {
        tovu::CopyFixed(rep.szProto, sizeof rep.szProto, proto);
        for (char *c = rep.szProto; *c != '\0'; ++c) { *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c))); }
    }
    const char *host = sip != nullptr ? sip : gRouterVar.szSrcIp;
    if (IsDottedIpv4(host)) { tovu::CopyFixed(rep.szHost, sizeof rep.szHost, host); }
    if (sport != nullptr && std::strlen(sport) < sizeof rep.szHostPorts) {
        tovu::CopyFixed(rep.szHostPorts, sizeof rep.szHostPorts, sport);
    }

    if (!IsSafeName(rule->szName)) { return refuse("the rule's name holds control characters, \"]\" or bytes that are not UTF-8"); }
    if (proto == nullptr || !TOVUPFIsValidProto(proto)) { return refuse("protocol name must be tcp, udp or all"); }
    if (sip != nullptr && !IsDottedIpv4(sip)) { return refuse("s_ip is not a dotted IPv4 address"); }
    if (sip == nullptr && !IsDottedIpv4(gRouterVar.szSrcIp)) {
        return refuse("the rule has no s_ip and this machine's own address is not known");
    }
    std::vector<PortItem> host_ports, router_ports;
    std::string why;
    if (sport == nullptr || !ParsePorts(sport, &host_ports, &why)) { return refuse("s_port: " + (sport ? why : "missing")); }
    if (rport == nullptr || !ParsePorts(rport, &router_ports, &why)) { return refuse("r_port: " + (rport ? why : "missing")); }
    if (host_ports.size() != router_ports.size()) { return refuse("s_port and r_port hold different numbers of items"); }
    for (std::size_t i = 0; i < host_ports.size(); ++i) {
        const PortItem &a = host_ports[i];
        const PortItem &b = router_ports[i];
        if (a.range != b.range || a.high - a.low != b.high - b.low) {
            return refuse("item " + std::to_string(i + 1) + " of s_port and r_port differ in size");
        }
    }
    HashNode *jobs = nullptr;
    if (TOVUPFRuleToJobList(desc_.get(), rule, &jobs) != 0 || jobs == nullptr) {
        TOVUPFConfFree(jobs);
        return refuse("its ports do not fit the pages of this router model");
    }
    run.jobs.reset(jobs);
    run.valid = true;
}

// A page has "max rule" entries: jobs beyond that would never reach the router, so the run is
// refused before anything is changed.
bool Road::CheckCapacity() {
    for (const PageOfJob &p : kAddPages) {
        int wanted = 0;
        for (const RuleRun &r : runs_) { wanted += r.valid ? TOVUPFCountNodeNumber(r.jobs.get(), p.job) : 0; }
        const char *max = Desc(p.page, tovu::Key("max rule"));
        int slots = 0;
        if (wanted == 0 || max == nullptr || !tovu::ParseLeadingInt(max, &slots) || slots <= 0) { continue; }
        if (wanted > slots) {
            Fail("the %s of router %s takes at most %d entries, the rules need %d; nothing was changed", p.page,
                 gateway_->szName, slots, wanted);
            StopRules("the rules need more entries than the router's page holds");
            return false;
        }
    }
    return true;
}

// Judges the requests of the job just run. Failures of the transport stop the run; answers the
// description calls bad refuse the job.
Verdict Road::Judge(const char *job, std::string *why, bool answerKept) {
    const auto &log = tovu::requests::Log();
    for (const auto &o : log) {
        if (!o.Failed()) { continue; }
        reachable_ = false;
        tovu::requests::Limits limits = tovu::requests::CurrentLimits();
        if (o.timedOut) {
            *why = "the router gave no complete answer within " + std::to_string(limits.totalSeconds) + " s";
        } else if (o.tooLarge) {
            *why = "the router's answer went beyond " + std::to_string(limits.maxBytes) + " bytes";
        } else if (o.curlStatus == 7) {
            *why = "the router did not answer (" + o.error + ")";
        } else if (o.curlStatus == 52) {
            *why = "the router closed the connection without an answer";
        } else {
            *why = "the request failed: curl status " + std::to_string(o.curlStatus) + " (" + o.error + ")";
        }
        *why = Mask(*why);
        PF_ERR("job \"%s\" on %s: %s, request=[%s]", job, gateway_->szName, why->c_str(), Mask(o.request).c_str());
        return Verdict::kStop;
    }
    const bool add = tovu::EqualsNoCase(job, "PF add port") || tovu::EqualsNoCase(job, "PF add range");
    if (log.empty()) {
        // A script may rightly skip its request (an empty table has nothing to delete); an add
        // that sends nothing has not been applied.
        if (!add) { return Verdict::kAccepted; }
        *why = "the router's script sent no request for it";
        return Verdict::kRefused;
    }
    const char *status = JudgeKey(job, tovu::Key("answer status"));
    bool only2xx = status != nullptr && tovu::EqualsNoCase(status, "2xx");
    answerKept = answerKept && access(kOutput, F_OK) == 0;
    std::string answer = answerKept ? ReadAnswer(kOutput) : std::string();
    for (const auto &o : log) {
        bool bad = o.httpStatus >= 400 || o.httpStatus == 0 || (only2xx && (o.httpStatus < 200 || o.httpStatus > 299));
        if (bad) {
            *why = Mask("the router answered HTTP " + std::to_string(o.httpStatus) +
                        (answer.empty() ? std::string() : ": " + TextOf(answer)));
            return Verdict::kRefused;
        }
    }
    if (!answerKept) { return Verdict::kAccepted; }
    const char *error = JudgeKey(job, tovu::Key("error text"));
    if (error != nullptr && *error != '\0' && answer.find(error) != std::string::npos) {
        *why = Mask("the router answered with an error page: " + TextOf(answer));
        return Verdict::kRefused;
    }
    const char *success = JudgeKey(job, tovu::Key("success text"));
    if (success != nullptr && *success != '\0') {
        if (answer.find(success) == std::string::npos) {
            *why = Mask("the router's answer does not show success: " + TextOf(answer));
            return Verdict::kRefused;
        }
        return Verdict::kConfirmed;
    }
    return Verdict::kAccepted;
}

// Runs one job as a list of its own, so that its answers can be judged before the next.
bool Road::RunJob(const HashNode *job, int index, const char *name) {
    tovu::HashChain one(TOVUPFHashNodeNew(job, name));
    if (!one || (one->pHash == nullptr && (one->pHash = TLIBCSzHashAlloc(64)) == nullptr) ||
        TLIBCSzHashSetValue(&one->pHash, "r_ip", gateway_->szName) != 0) {
        PF_ERR("out of memory");
        return false;
    }
    tovu::requests::Clear();
    unlink(kOutput);  // an older answer must never pass for this job's
    TOVUPFCGIRunJobList(one.get(), gateway_, index);
    return true;
}

bool Road::LoginFailed(const std::string &why) {
    Fail("login to %s failed: %s; nothing was changed", gateway_->szName, why.c_str());
    StopRules("the login failed");
    return false;
}

bool Road::Login() {
    Step("logging in to %s", gateway_->szName);
    if (!RunJob(nullptr, 1, "login")) { return Fail("out of memory"), false; }
    std::string why;
    // While debugging the login's answer is not kept; its status still is.
    Verdict v = Judge("login", &why, gblShowDebug == 0);
    if (v == Verdict::kStop || v == Verdict::kRefused) {
        return LoginFailed(why);
    }
    loggedIn_ = true;
    if (RouterDBOpsGetSection(script_.get(), kCheckJob) == nullptr) { return true; }
    if (!RunJob(nullptr, 1, kCheckJob)) { return Fail("out of memory"), false; }
    v = Judge(kCheckJob, &why);
    std::string answer = ReadAnswer(kOutput);
    const char *marker = Desc("global", tovu::Key("logged in text"));
    if (v == Verdict::kStop || v == Verdict::kRefused ||
        (marker != nullptr && *marker != '\0' && answer.find(marker) == std::string::npos)) {
        if (v == Verdict::kAccepted || v == Verdict::kConfirmed) {
            why = Mask("the router refused the login, answering \"" + TextOf(answer) + "\"");
        }
        return LoginFailed(why);
    }
    return true;
}

// Entries the clearing step may touch, for the progress shown while it runs.
int Road::ClearSlots() const {
    int slots = 0;
    for (const char *page : {"PF port page", "PF range page"}) {
        const char *t = Desc(page, tovu::Key("delete type"));
        const char *m = Desc(page, tovu::Key("max rule"));
        int n = 0;
        if (t != nullptr && m != nullptr && tovu::ParseLeadingInt(m, &n) && n > 0 &&
            (tovu::EqualsNoCase(t, "one") || tovu::EqualsNoCase(t, "all"))) {
            slots += n;
        }
    }
    return slots;
}

bool Road::Clear() {
    tovu::HashChain jobs;
    if (!tovu::PlanDeleteJobs(nullptr, desc_.get(), jobs.addr())) { return Fail("out of memory"), false; }
    int total = TOVUPFCountNodeNumber(jobs.get(), nullptr);
    if (total == 0) { return true; }
    Step("clearing the old entries of %s", gateway_->szName);
    int index = 1;
    for (const HashNode *job = jobs.get(); job != nullptr; job = job->pNext, ++index) {
        if (!RunJob(job, index, job->szName)) { return Fail("out of memory"), false; }
        report_->blCleared = 1;
        std::string why;
        Verdict v = Judge(job->szName, &why);
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            tovu::FormatFixed(report_->szCleared, sizeof report_->szCleared,
                              "some of the old entries (%d of %d delete requests went out)", index, total);
            Fail("clearing the old entries of %s failed: %s; the router may have lost some of its old forwards",
                 gateway_->szName, why.c_str());
            StopRules("clearing the router's old entries failed");
            return false;
        }
        Step("progress clear %d/%d", index, total);
    }
    tovu::FormatFixed(report_->szCleared, sizeof report_->szCleared, "every old entry (%d delete requests)", total);
    return true;
}

// One rule's jobs: those of a per-rule page run now, each judged on its own; those of a batched
// page join the batch. False when the run must stop.
bool Road::AddRule(RuleRun &r, int *index, tovu::HashChain *batch, bool *inBatch) {
    bool refused = false;
    bool confirmed = true;
    *inBatch = false;
    for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext) {
        if (TOVUPFIsAddPerRule(desc_.get(), PageOf(job->szName)) == 0) {
            HashNode *copy = TOVUPFHashNodeNew(job, nullptr);
            if (copy == nullptr || TOVUPFHashNodeAppend(batch->addr(), copy) != 0) {
                TOVUPFConfFree(copy);
                return Fail("out of memory"), false;
            }
            *inBatch = true;
            continue;
        }
        if (refused) { continue; }
        if (!RunJob(job, (*index)++, job->szName)) { return Fail("out of memory"), false; }
        r.report->nStatus = TOVUPF_RULE_NOT_CONFIRMED;
        std::string why;
        Verdict v = Judge(job->szName, &why);
        TOVUPFReportProgress(job->szName, ++jobsDone_);
        Step("progress add %d/%d", jobsDone_, jobTotal_);
        if (v == Verdict::kStop) {
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, "sent; " + why);
            Fail("adding rule %s to %s failed: %s", r.rule->szName, gateway_->szName, why.c_str());
            StopRules("the run stopped before it");
            return false;
        }
        if (v == Verdict::kRefused) {
            refused = true;
            r.report->nStatus = TOVUPF_RULE_REFUSED;
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, why);
            PF_ERR("router %s refused rule %s: %s", gateway_->szName, r.rule->szName, why.c_str());
            Step("rule %s refused: %s", r.rule->szName, why.c_str());
        }
        confirmed = confirmed && v == Verdict::kConfirmed;
    }
    r.answered = !refused && !*inBatch && confirmed;
    return true;
}

// The batch is one request sequence, judged once for every rule in it.
bool Road::AddBatch(tovu::HashChain &batch, const std::vector<RuleRun *> &batched) {
    tovu::requests::Clear();
    unlink(kOutput);
    for (HashNode *job = batch.get(); job != nullptr; job = job->pNext) {
        if (job->pHash != nullptr) { TLIBCSzHashSetValue(&job->pHash, "r_ip", gateway_->szName); }
    }
    TOVUPFCGIRunJobList(batch.get(), gateway_, 1);
    std::string why;
    Verdict v = Judge(batch->szName, &why);
    jobsDone_ += TOVUPFCountNodeNumber(batch.get(), nullptr);
    TOVUPFReportProgress(batch->szName, jobsDone_);
    Step("progress add %d/%d", jobsDone_, jobTotal_);
    for (RuleRun *r : batched) {
        if (r->report->nStatus == TOVUPF_RULE_REFUSED) { continue; }
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            r->report->nStatus = v == Verdict::kStop ? TOVUPF_RULE_NOT_CONFIRMED : TOVUPF_RULE_REFUSED;
            tovu::CopyFixed(r->report->szReason, sizeof r->report->szReason, why);
        } else {
            r->report->nStatus = TOVUPF_RULE_NOT_CONFIRMED;
            r->answered = v == Verdict::kConfirmed;
        }
    }
    if (v == Verdict::kStop) {
        Fail("adding the rules to %s failed: %s", gateway_->szName, why.c_str());
        return false;
    }
    if (v == Verdict::kRefused) { PF_ERR("router %s refused the rules: %s", gateway_->szName, why.c_str()); }
    return true;
}

bool Road::AddAll() {
    tovu::HashChain batch;
    std::vector<RuleRun *> batched;
    int index = 1;
    for (RuleRun &r : runs_) {
        bool inBatch = false;
        if (!r.valid) { continue; }
        if (!AddRule(r, &index, &batch, &inBatch)) { return false; }
        if (inBatch) { batched.push_back(&r); }
    }
    return !batch || AddBatch(batch, batched);
}

// The router's own forwarding table, fetched behind the login, decides; without one a judged
// answer that shows success does.
void Road::ReadBack() {
    bool canRead = RouterDBOpsGetSection(script_.get(), kReadJob) != nullptr;
    std::string table;
    if (canRead) {
        Step("reading the forwarding table of %s back", gateway_->szName);
        std::string why = "out of memory";
        Verdict v = Verdict::kStop;
        if (RunJob(nullptr, 1, kReadJob)) {
            why.clear();
            v = Judge(kReadJob, &why);
        }
        if (v == Verdict::kStop) {
            // A router that stalls or floods here fails the run like any other request; rules its
            // answers confirmed stay so in the report.
            Fail("reading the forwarding table of %s back failed: %s", gateway_->szName, why.c_str());
            canRead = false;
        } else if (v == Verdict::kRefused || tovu::requests::Log().empty()) {
            PF_ERR("reading the table of %s back failed: %s", gateway_->szName,
                   why.empty() ? "no request was sent" : why.c_str());
            canRead = false;
        } else {
            table = ReadAnswer(kOutput);
        }
    }
    for (RuleRun &r : runs_) {
        if (r.report->nStatus != TOVUPF_RULE_NOT_CONFIRMED) { continue; }
        bool confirmed = false;
        bool described = canRead;
        if (canRead) {
            confirmed = true;
            for (const HashNode *job = r.jobs.get(); job != nullptr && confirmed; job = job->pNext) {
                const char *entry = Desc(PageOf(job->szName), tovu::Key("table entry"));
                if (entry == nullptr || *entry == '\0') {
                    described = false;
                    confirmed = false;
                    break;
                }
                std::string line(entry);
                char *filled = nullptr;
                if (tovu::FillLine(line.data(), &filled, job, 0, gateway_, desc_.get(), false) != 0 || filled == nullptr) {
                    confirmed = false;
                    break;
                }
                confirmed = table.find(filled) != std::string::npos;
                std::free(filled);
            }
        }
        if (confirmed || (!described && r.answered)) {
            r.report->nStatus = TOVUPF_RULE_APPLIED;
            r.report->szReason[0] = '\0';
            tovu::CopyFixed(r.report->szRouterPorts, sizeof r.report->szRouterPorts, Value(r.rule, "r_port"));
        } else if (described) {
            // The router's own table says it is not there: as good as refused, whatever it answered.
            r.report->nStatus = TOVUPF_RULE_REFUSED;
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason,
                            "sent, but the router's forwarding table does not show it");
            PF_ERR("rule %s is not in the forwarding table of %s after it was sent", r.rule->szName, gateway_->szName);
        } else {
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason,
                            "sent; nothing the router shows can confirm it");
        }
    }
}

void Road::Logout() {
    if (!loggedIn_ || !reachable_) { return; }
    Step("logging out");
    tovu::requests::Begin(false);
    RunJob(nullptr, 1, "logout");
    std::string why;
    // The rules stay as they are, but a session the router may keep open is worth failing for.
    if (Judge("logout", &why) == Verdict::kStop) { Fail("logout from %s failed: %s", gateway_->szName, why.c_str()); }
}

// Prints the requests a run would send, password masked, and sends none.
void Road::DryRun() {
    auto show = [&](const HashNode *job, int index, const char *name) {
        tovu::HashChain one(TOVUPFHashNodeNew(job, name));
        if (!one) { return; }
        tovu::ScriptChain lines(tovu::CGIGetJobScript(gateway_, desc_.get(), script_.get(), one.get(), index, nullptr));
        if (!lines || lines->pList == nullptr) { return; }
        for (int i = 0; i < lines->pList->nItem; ++i) {
            const char *l = TLIBCSzListGet(lines->pList, i);
            if (l != nullptr) { Step("would send for %s: %s", name, Mask(l).c_str()); }
        }
        TOVVUPFAddRuleId(name);  // as the runner does, so later jobs show their own ids
    };
    show(nullptr, 1, "login");
    tovu::HashChain deletes;
    if (tovu::PlanDeleteJobs(nullptr, desc_.get(), deletes.addr())) {
        int i = 1;
        for (const HashNode *job = deletes.get(); job != nullptr; job = job->pNext) { show(job, i++, job->szName); }
    }
    int index = 1;
    for (RuleRun &r : runs_) {
        if (!r.valid) { continue; }
        for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext) { show(job, index++, job->szName); }
        tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, "dry run: not sent");
    }
    show(nullptr, 1, "logout");
}

int Road::Finish() {
    int result = TOVUPF_APPLY_OK;
    std::string missing, unknown;
    auto add = [](std::string &list, const char *name) { list += (list.empty() ? "" : ", ") + std::string(name); };
    for (RuleRun &r : runs_) {
        int s = r.report->nStatus;
        if (s == TOVUPF_RULE_NOT_CONFIRMED) {
            if (result == TOVUPF_APPLY_OK) { result = TOVUPF_APPLY_UNCONFIRMED; }
            add(unknown, r.rule->szName);
        } else if (s != TOVUPF_RULE_APPLIED) {
            result = TOVUPF_APPLY_FAILED;
            add(missing, r.rule->szName);
        }
    }
    if (failed_) { result = TOVUPF_APPLY_FAILED; }
    if (result == TOVUPF_APPLY_FAILED && report_->blCleared && !(missing.empty() && unknown.empty())) {
        std::string note = std::string(report_->szError[0] != '\0' ? report_->szError : "not every rule was applied") +
                           "; cleared: " + report_->szCleared;
        if (!missing.empty()) { note += "; not on the router: " + missing; }
        if (!unknown.empty()) { note += "; sent, not confirmed: " + unknown; }
        PF_ERR("router %s: %s", gateway_->szName, Mask(note).c_str());
        tovu::CopyFixed(report_->szError, sizeof report_->szError, Mask(note));
    } else if (result == TOVUPF_APPLY_FAILED && report_->szError[0] == '\0') {
        tovu::FormatFixed(report_->szError, sizeof report_->szError, "not applied: %s", missing.c_str());
    }
    return result;
}

// The standard port-mapping protocols make their own per-rule report.
int Road::ByProtocol(const std::string &how) {
    runs_.clear();
    std::free(report_->pRules);
    report_->pRules = nullptr;
    report_->nRules = 0;
    if (!mine_) {
        rules_.reset(TOVUPFRuleGet());
        if (rules_) { mine_.reset(TOVUPFRuleGetByIp(rules_.get(), gateway_->szName)); }
    }
    int rc = tovu::portmap::ApplyRouter(how, gateway_, mine_.get(), options_, report_);
    if (rc == tovu::portmap::kNoProtocol) {
        std::free(report_->pRules);
        report_->pRules = nullptr;
        report_->nRules = 0;
        report_->szError[0] = '\0';
    }
    return rc;
}

int Road::Go() {
    if (!ChooseGateway()) { return TOVUPF_APPLY_FAILED; }
    std::string how = tovu::portmap::MethodOf(gateway_);
    if (tovu::portmap::IsProtocolMethod(how)) {
        int rc = ByProtocol(how);
        if (rc != tovu::portmap::kNoProtocol) { return rc; }
        // Without a model this router was reached through the local router description before
        // the protocols existed; it still is when none of them answers.
        Step("no port-mapping protocol answered at %s; using its web pages", gateway_->szName);
        how = "web";
    }
    tovu::CopyFixed(report_->szMethod, sizeof report_->szMethod, how);
    if (!LoadRules()) { return TOVUPF_APPLY_FAILED; }
    if (how != "web") {
        Fail("method %s of router %s is none of web, upnp, natpmp, pcp, auto", how.c_str(), gateway_->szName);
        StopRules("the router's method is unknown");
        return TOVUPF_APPLY_FAILED;
    }

    gRouterVar.nDelay = options_.nDelay;
    if (options_.szSrcIp != nullptr) { tovu::CopyFixed(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, options_.szSrcIp); }
    gblShowDebug = options_.blDebug ? 1 : 0;
    gblRun = 1;

    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    if (TOVUPFRouterDBLoadDescAndOpsByIp(gateway_, &desc, &script) != 0 || desc == nullptr || script == nullptr) {
        TOVUPFConfFree(desc);
        TOVURouterScriptFree(script);
        Fail("cannot load the router database for %s", gateway_->szName);
        StopRules("no router database");
        return TOVUPF_APPLY_FAILED;
    }
    desc_.reset(desc);
    script_.reset(script);
    const char *type = Value(desc, tovu::Key("router type"));
    if (type != nullptr && tovu::EqualsNoCase(type, "upnp")) {
        Step("router %s is described as a UPnP router", gateway_->szName);
        int rc = ByProtocol("upnp");
        return rc == tovu::portmap::kNoProtocol ? TOVUPF_APPLY_FAILED : rc;
    }
    const char *user = nullptr;
    const char *pass = nullptr;
    if (TOVUPFRouterUserPassGet(gateway_, desc, &user, &pass) == 0) {
        user_ = user != nullptr ? user : "";
        password_ = pass != nullptr ? pass : "";
    }

    if (!CheckGateway()) { return TOVUPF_APPLY_FAILED; }
    for (RuleRun &r : runs_) { CheckRule(r); }
    if (!CheckCapacity()) { return TOVUPF_APPLY_FAILED; }
    for (const RuleRun &r : runs_) { jobTotal_ += r.valid ? TOVUPFCountNodeNumber(r.jobs.get(), nullptr) : 0; }
    gRouterVar.nAddTotal = jobTotal_;
    gRouterVar.nAddJobNum = jobTotal_;
    gRouterVar.nDelTotal = ClearSlots();
    int valid = 0;
    for (const RuleRun &r : runs_) { valid += r.valid ? 1 : 0; }
    // The deletes clear every entry slot of a page, whether it holds an entry or not.
    Step("router %s: %d enabled rule%s (%d refused before sending), %d add job%s, %d entry slot%s to clear",
         gateway_->szName, report_->nRules, report_->nRules == 1 ? "" : "s", report_->nRules - valid, jobTotal_,
         jobTotal_ == 1 ? "" : "s", gRouterVar.nDelTotal, gRouterVar.nDelTotal == 1 ? "" : "s");

    if (options_.blDryRun) {
        DryRun();
        Step("dry run: nothing was sent");
        return report_->nRules == valid ? TOVUPF_APPLY_OK : TOVUPF_APPLY_FAILED;
    }

    tovu::requests::Begin(true);
    bool ok = Login() && Clear() && AddAll();
    // A router that stopped answering shows nothing more: its rules stay as the run left them.
    if (reachable_ && (ok || report_->blCleared)) { ReadBack(); }
    Logout();
    return Finish();
}

// A run that was killed leaves its session cookie behind, in a name no later run takes. The next
// run, holding the lock, removes those of processes that are gone; a live process's file is its
// own.
void DropStaleHeaderFiles() {
    const std::string_view base = tovu::paths::kHeader;
    const std::string dir(base.substr(0, base.rfind('/')));
    const std::string prefix = std::string(base.substr(base.rfind('/') + 1)) + ".";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) { return; }
    while (const dirent *e = readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) { continue; }
        long pid = 0;
        for (char c : name.substr(prefix.size())) {
            pid = c >= '0' && c <= '9' && pid < (1L << 30) ? pid * 10 + (c - '0') : -1;
            if (pid < 0) { break; }
        }
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) { continue; }
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid()) {
            unlinkat(dirfd(d), e->d_name, 0);
        }
    }
    closedir(d);
}

}  // namespace

extern "C" TOVUPF_API int TOVUPFApplyRouter(const TOVUPFApplyOptions *pOptions, TOVUPFApplyReport **ppReport) noexcept {
    if (ppReport != nullptr) { *ppReport = nullptr; }
    TOVUPFApplyOptions defaults{};
    const TOVUPFApplyOptions &options = pOptions != nullptr ? *pOptions : defaults;
    auto *report = static_cast<TOVUPFApplyReport *>(std::calloc(1, sizeof(TOVUPFApplyReport)));
    if (report == nullptr) {
        PF_ERR("out of memory");
        return TOVUPF_APPLY_FAILED;
    }
    int result = TOVUPF_APPLY_FAILED;
    if (TOVUPFLockAcquire(-1) != 0) {
        tovu::CopyFixed(report->szError, sizeof report->szError,
                        "another apply, database update or settings change is running; try again later");
    } else {
        // The switches are the caller's: the run sets them for itself and puts them back.
        const int showDebug = gblShowDebug;
        const int run = gblRun;
        DropStaleHeaderFiles();
        TOVUPFInit();
        TOVUPFInitRouterVar(&gRouterVar);
        result = tovu::Guard<int>(TOVUPF_APPLY_FAILED, "out of memory", [&] {
            Road road(options, report);
            return road.Go();
        });
        tovu::requests::End();
        tovu::requests::RememberSecret(nullptr);
        // The header file holds the router's session cookie: it goes with the run.
        unlink(tovu::TempPathFor(tovu::paths::kHeader).c_str());
        TOVUPFFree();
        gblShowDebug = showDebug;
        gblRun = run;
        TOVUPFLockRelease();
    }
    report->nResult = result;
    if (ppReport != nullptr) {
        *ppReport = report;
    } else {
        TOVUPFApplyReportFree(report);
    }
    return result;
}

extern "C" TOVUPF_API void TOVUPFApplyReportFree(TOVUPFApplyReport *pReport) noexcept {
    if (pReport == nullptr) { return; }
    std::free(pReport->pRules);
    std::free(pReport);
}

extern "C" TOVUPF_API const char *TOVUPFRuleStatusText(int nStatus) noexcept {
    switch (nStatus) {
    case TOVUPF_RULE_APPLIED: return "applied";
    case TOVUPF_RULE_NOT_CONFIRMED: return "sent, not confirmed";
    case TOVUPF_RULE_REFUSED: return "refused";
    case TOVUPF_RULE_INVALID: return "invalid";
    case TOVUPF_RULE_NOT_SENT: return "not sent";
    default: return "unknown";
    }
}
