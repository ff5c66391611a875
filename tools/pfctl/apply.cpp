// pfctl apply: one application of the rules to a router through the library's apply road, with
// a progress bar on a terminal and a plain line per step elsewhere, then the outcome per rule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/netsdk.h>
#include <tovu/portforward.h>

#include "pfctl.h"

namespace pfctl {

namespace {

constexpr int kUnconfirmed = 3;
constexpr int kBarWidth = 30;

// Turns the road's step lines into pfctl's output: "progress clear|add N/M" lines move a bar
// on a terminal (one line per step elsewhere), everything else is shown as it comes.
struct Presenter {
    bool terminal = false;
    std::string partial;
    std::string barKind;  // the bar on the terminal's last line, if any

    void Line(const std::string &text);
    void Progress(const std::string &kind, int done, int total);
    void CloseBar();
};

void Presenter::CloseBar() {
    if (!barKind.empty()) { std::fputc('\n', stdout); }
    barKind.clear();
}

void Presenter::Progress(const std::string &kind, int done, int total) {
    const char *label = kind == "clear" ? "clearing" : "adding";
    if (!terminal) {
        std::printf("pfctl: %s %d/%d\n", label, done, total);
        return;
    }
    if (!barKind.empty() && barKind != kind) { CloseBar(); }
    int filled = total > 0 ? std::clamp(done * kBarWidth / total, 0, kBarWidth) : kBarWidth;
    std::printf("\r\033[K  %-8s [%s%s] %d/%d", label, std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(kBarWidth - filled), '.').c_str(), done, total);
    std::fflush(stdout);
    barKind = kind;
}

void Presenter::Line(const std::string &text) {
    char kind[8] = {};
    int done = 0;
    int total = 0;
    if (std::sscanf(text.c_str(), "progress %7[a-z] %d/%d", kind, &done, &total) == 3) {
        Progress(kind, done, total);
        return;
    }
    CloseBar();
    std::printf("pfctl: %s\n", text.c_str());
    std::fflush(stdout);
}

ssize_t WriteToPresenter(void *cookie, const char *data, size_t size) {
    auto *p = static_cast<Presenter *>(cookie);
    p->partial.append(data, size);
    std::size_t nl;
    while ((nl = p->partial.find('\n')) != std::string::npos) {
        std::string line = p->partial.substr(0, nl);
        p->partial.erase(0, nl + 1);
        p->Line(line);
    }
    return static_cast<ssize_t>(size);
}


// The address this machine reaches the router from; connecting a datagram socket sends nothing.
std::string LocalAddressTowards(const std::string &router, const char *port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) { return {}; }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port != nullptr && std::atoi(port) > 0 ? std::atoi(port) : 80));
    inet_pton(AF_INET, router.c_str(), &to.sin_addr);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char text[INET_ADDRSTRLEN] = {};
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
              getsockname(s, reinterpret_cast<sockaddr *>(&me), &len) == 0 &&
              inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) != nullptr;
    close(s);
    return ok ? text : "";
}

// The router to apply to, by the rule that picks a router everywhere, and its port.
bool RouterToApply(const std::vector<std::string> &operands, std::string *router, std::string *port) {
    std::string problem;
    if (!ChooseRouter(operands.empty() ? "" : operands[0], router, &problem)) {
        Error("%s", problem.c_str());
        return false;
    }
    Conf routers;
    if (ReadSettings(kRouterFile, &routers, &problem)) {
        const char *p = HashValue(FindSection(routers.get(), *router), "conn_port");
        *port = p != nullptr ? p : "";
    }
    return true;
}

}  // namespace

int CmdApply(const Args &args) {
    if (args.operands.size() > 1) { return UsageError("apply", "takes at most one router address"); }
    if (!args.operands.empty() && !IsIpv4(args.operands[0])) {
        return Error("\"%s\" is not an IPv4 address", args.operands[0].c_str());
    }
    TOVUPFApplyOptions options{};
    if (const std::string *delay = args.Value("--delay")) {
        if (delay->empty() || delay->size() > 4 || delay->find_first_not_of("0123456789") != std::string::npos) {
            return Error("--delay: \"%s\" is not a whole number of seconds", delay->c_str());
        }
        options.nDelay = std::atoi(delay->c_str());
    }
    options.blDebug = args.Has("--debug") ? 1 : 0;
    options.blDryRun = args.Has("--dry-run") ? 1 : 0;

    std::string router;
    std::string port;
    std::string source;
    if (!RouterToApply(args.operands, &router, &port)) { return kFailed; }
    if (const std::string *src = args.Value("--src-ip")) {
        if (!IsIpv4(*src)) { return Error("--src-ip: \"%s\" is not an IPv4 address", src->c_str()); }
        source = *src;
    } else {
        source = LocalAddressTowards(router, port.c_str());
        if (source.empty()) {
            std::fprintf(stderr, "pfctl: warning: cannot tell this machine's address towards %s; rules without a "
                                 "host need --src-ip\n", router.c_str());
        }
    }
    options.szRouter = router.c_str();
    options.szSrcIp = source.c_str();

    Presenter presenter;
    // The library prints debug requests on standard output itself; a bar would garble them.
    presenter.terminal = isatty(STDOUT_FILENO) != 0 && options.blDebug == 0;
    FILE *steps = fopencookie(&presenter, "w", cookie_io_functions_t{nullptr, WriteToPresenter, nullptr, nullptr});
    if (steps == nullptr) { return Error("out of memory"); }
    setvbuf(steps, nullptr, _IOLBF, 0);
    options.pSteps = steps;
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    std::fclose(steps);
    presenter.CloseBar();
    if (report == nullptr) { return Error("out of memory"); }
    for (int i = 0; i < report->nRules; ++i) {
        const TOVUPFRuleReport &r = report->pRules[i];
        // A port-mapping protocol may grant other ports than the rule asks for.
        std::string ports = std::string(report->szMethod) != "web" && r.szRouterPorts[0] != '\0'
                                ? std::string(" (router ports ") + r.szRouterPorts + ")"
                                : "";
        std::printf("pfctl: rule %s: %s%s%s%s\n", r.szRule, TOVUPFRuleStatusText(r.nStatus), ports.c_str(),
                    r.szReason[0] ? ": " : "", r.szReason);
    }
    std::fflush(stdout);
    int applied = 0;
    for (int i = 0; i < report->nRules; ++i) { applied += report->pRules[i].nStatus == TOVUPF_RULE_APPLIED ? 1 : 0; }
    int status = 0;
    if (rc == TOVUPF_APPLY_OK) {
        std::printf("pfctl: done: %d of %d enabled rule%s applied to %s%s\n", applied, report->nRules,
                    report->nRules == 1 ? "" : "s", router.c_str(),
                    options.blDryRun ? " (dry run: nothing was sent)" : "");
    } else if (rc == TOVUPF_APPLY_UNCONFIRMED) {
        std::printf("pfctl: sent: %d of %d enabled rule%s confirmed on %s; the others are sent, not confirmed\n",
                    applied, report->nRules, report->nRules == 1 ? "" : "s", router.c_str());
        status = kUnconfirmed;
    } else {
        Error("%s", report->szError[0] != '\0' ? report->szError
                                              : gVerbose ? "the apply failed (the lines above say why)"
                                                         : "the apply failed (--verbose shows why)");
        status = kFailed;
    }
    TOVUPFApplyReportFree(report);
    return status;
}

}  // namespace pfctl
