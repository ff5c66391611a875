// pfctl apply: one application of the rules to a router, on the road that pf-apply takes
// (tools/apply_road), with a progress bar on a terminal and a plain line per step elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <tovu/netsdk.h>

#include "apply_road.h"
#include "pfctl.h"

namespace pfctl {

namespace {

constexpr const char *kHelp =
    "usage: pfctl apply [ROUTER-IP] [--src-ip ADDR] [--delay SECONDS] [--debug [--dry-run]]\n"
    "\n"
    "Applies the enabled rules of a router: logs in, clears the router's old entries, adds one\n"
    "entry per job of the rules, logs out. ROUTER-IP defaults to the only router of\n"
    "/etc/portforward/router.conf, or else to the default gateway.\n"
    "\n"
    "  --src-ip ADDR    this machine's address, for rules without a host (default: the address\n"
    "                   this machine reaches the router from)\n"
    "  --delay SECONDS  pause before each request to the router, in whole seconds (0 to 9999)\n"
    "  --debug          print the requests sent to a local router (password masked)\n"
    "  --dry-run        with --debug: send a local router only the login and logout\n";

constexpr const char *kProgressFile = "/tmp/pfProgress";
constexpr const char *kRoadPrefix = "pf-apply: ";
constexpr int kBarWidth = 30;

// Turns the road's lines into pfctl's output, and draws the progress that the library appends
// to the progress file, read afresh whenever the road reports a step.
struct Presenter {
    bool terminal = false;
    long offset = 0;
    std::string partial;
    std::string failure;
    std::string barKind;  // the bar on the terminal's last line, if any

    void Line(std::string text);
    void Poll();
    void Progress(const std::string &kind, int done, int total);
    void CloseBar();
};

void Presenter::CloseBar() {
    if (!barKind.empty()) { std::fputc('\n', stdout); }
    barKind.clear();
}

void Presenter::Progress(const std::string &kind, int done, int total) {
    const char *label = kind == "del" ? "clearing" : "adding";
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

void Presenter::Poll() {
    std::ifstream in(kProgressFile, std::ios::binary);
    if (!in) { return; }
    in.seekg(offset);
    std::string line;
    // Off a terminal one line per step is enough: the latest count of each kind.
    std::vector<std::pair<std::string, std::pair<int, int>>> latest;
    while (std::getline(in, line)) {
        if (in.eof()) { break; }  // not finished yet: next time
        offset += static_cast<long>(line.size()) + 1;
        int done = 0;
        int total = 0;
        char kind[4] = {};
        if (std::sscanf(line.c_str(), "%3[adel]=%d/%d", kind, &done, &total) != 3 ||
            (std::strcmp(kind, "add") != 0 && std::strcmp(kind, "del") != 0)) {
            continue;
        }
        if (terminal) {
            Progress(kind, done, total);
        } else if (!latest.empty() && latest.back().first == kind) {
            latest.back().second = {done, total};
        } else {
            latest.push_back({kind, {done, total}});
        }
    }
    for (const auto &[kind, count] : latest) { Progress(kind, count.first, count.second); }
}

void Presenter::Line(std::string text) {
    if (text.rfind(kRoadPrefix, 0) == 0) { text.erase(0, std::strlen(kRoadPrefix)); }
    Poll();
    if (text.rfind("progress ", 0) == 0) { return; }  // read from the file itself, above
    CloseBar();
    if (text.rfind("failed: ", 0) == 0) {
        failure = text.substr(8);
        return;
    }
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

}  // namespace

int CmdApply(const std::vector<std::string> &words) {
    Args args;
    std::string error;
    if (!ParseArgs(words, {{"--src-ip", true}, {"--delay", true}, {"--debug", false}, {"--dry-run", false}}, &args,
                   &error)) {
        return UsageError("apply", "%s", error.c_str());
    }
    if (args.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.positional.size() > 1) { return UsageError("apply", "takes at most one router address"); }
    if (!args.positional.empty() && !IsIpv4(args.positional[0])) {
        return Error("\"%s\" is not an IPv4 address", args.positional[0].c_str());
    }
    pfapply::Options options;
    if (const std::string *delay = args.Value("--delay")) {
        if (delay->empty() || delay->size() > 4 || delay->find_first_not_of("0123456789") != std::string::npos) {
            return Error("--delay: \"%s\" is not a whole number of seconds", delay->c_str());
        }
        options.delay = std::atoi(delay->c_str());
    }
    options.debug = args.Has("--debug");
    options.dryRun = args.Has("--dry-run");
    if (options.dryRun && !options.debug) { return UsageError("apply", "--dry-run goes with --debug"); }

    std::string port;
    {
        std::string problem;
        if (!ChooseRouter(args.positional.empty() ? "" : args.positional[0], &options.router, &problem)) {
            return Error("%s", problem.c_str());
        }
        Conf routers;
        if (ReadSettings(kRouterFile, &routers, &problem)) {
            const char *p = HashValue(FindSection(routers.get(), options.router), "conn_port");
            port = p != nullptr ? p : "";
        }
    }
    if (const std::string *src = args.Value("--src-ip")) {
        if (!IsIpv4(*src)) { return Error("--src-ip: \"%s\" is not an IPv4 address", src->c_str()); }
        options.sourceIp = *src;
    } else {
        options.sourceIp = LocalAddressTowards(options.router, port.c_str());
        if (options.sourceIp.empty()) {
            std::fprintf(stderr, "pfctl: warning: cannot tell this machine's address towards %s; rules without a "
                                 "host need --src-ip\n", options.router.c_str());
        }
    }

    Presenter presenter;
    // The library prints debug requests on standard output itself; a bar would garble them.
    presenter.terminal = isatty(STDOUT_FILENO) != 0 && !options.debug;
    struct stat st {};
    if (lstat(kProgressFile, &st) == 0 && S_ISREG(st.st_mode)) { presenter.offset = st.st_size; }  // an old run's
    FILE *out = fopencookie(&presenter, "w", cookie_io_functions_t{nullptr, WriteToPresenter, nullptr, nullptr});
    if (out == nullptr) { return Error("out of memory"); }
    setvbuf(out, nullptr, _IOLBF, 0);
    int rc = pfapply::Apply(options, out);
    std::fclose(out);
    presenter.CloseBar();
    std::fflush(stdout);
    if (!presenter.failure.empty()) { return Error("%s", presenter.failure.c_str()); }
    if (rc != 0) { return Error("not every rule was applied to %s (see above; %s)", options.router.c_str(),
                              gVerbose ? "the library's lines say why" : "--verbose shows why"); }
    return 0;
}

}  // namespace pfctl
