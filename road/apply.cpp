// The one road that applies a router's rules: settings, rules, checks, login, clearing, the new
// entries, the router's own table read back, logout. The job runner sends what the scripts say
// and never looks at the answers; this road judges every answer where the router's description
// says how, and reports per rule what the router holds afterwards. Here the run chooses its way
// and holds the lock; the phases, the judging and the report live beside it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <tovu/portforward.h>

#include "lib/internal/address.h"
#include "lib/internal/failure.h"
#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/request_log.h"
#include "lib/internal/text.h"
#include "lib/lock.h"
#include "road/protocol_undo.h"
#include "road/protocol_way.h"
#include "road/road.h"
#include "road/router_choice.h"
#include "road/steps.h"
#include "routerdb/desc_keys.h"
#include "routerdb/router_db.h"

namespace tovu::road {

// The standard port-mapping protocols make their own per-rule report.
int Road::ByProtocol(const std::string &how) {
    runs_.clear();
    report_->rules.clear();
    if (!mine_) { ReadMine(); }
    int rc = ApplyByProtocol(how, gateway_, mine_.get(), options_, report_);
    if (rc == kNoProtocol) {
        report_->rules.clear();
        report_->error.Clear();
    }
    return rc;
}

int Road::Go() {
    if (!ChooseGateway()) { return TOVUPF_APPLY_FAILED; }
    std::string how = MethodOf(gateway_);
    if (IsProtocolMethod(how)) {
        int rc = ByProtocol(how);
        if (rc != kNoProtocol) { return rc; }
        // Without a model this router was reached through the local router description before
        // the protocols existed; it still is when none of them answers.
        Note("no port-mapping protocol answered at %s; using its web pages", gateway_->szName);
        how = "web";
    }
    report_->method = how;
    if (!LoadRules()) { return TOVUPF_APPLY_FAILED; }
    if (how != "web") {
        Fail(Cause::kInvalid, "method %s of router %s is none of web, upnp, natpmp, pcp, auto", how.c_str(),
             gateway_->szName);
        StopRules(Cause::kInvalid, "the router's method is unknown");
        return TOVUPF_APPLY_FAILED;
    }

    gRouterVar.nDelay = options_.nDelay;
    // Rules without a host go to this machine: the address the caller names, else the one it
    // reaches the router's pages from.
    if (options_.szSrcIp != nullptr && options_.szSrcIp[0] != '\0') {
        tovu::CopyFixed(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, options_.szSrcIp);
    } else {
        int port = 0;
        const char *conn = Value(gateway_, "conn_port");
        if (conn == nullptr || !tovu::ParseLeadingInt(conn, &port)) { port = 80; }
        tovu::CopyFixed(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, tovu::LocalAddressTowards(gateway_->szName, port));
    }
    gblShowDebug = options_.blDebug ? 1 : 0;
    gblRun = 1;

    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    if (TOVUPFRouterDBLoadDescAndOpsByIp(gateway_, &desc, &script) != 0 || desc == nullptr || script == nullptr) {
        TOVUPFConfFree(desc);
        TOVURouterScriptFree(script);
        const std::string why = tovu::WhyRouterFilesMissing(gateway_);
        Fail(Cause::kNotFound, "router %s cannot be driven by its web pages: %s", gateway_->szName, why.c_str());
        StopRules(Cause::kNotFound, why);
        return TOVUPF_APPLY_FAILED;
    }
    desc_.reset(desc);
    script_.reset(script);
    const char *type = Value(desc, tovu::Key("router type"));
    if (type != nullptr && tovu::EqualsNoCase(type, "upnp")) {
        Note("router %s is described as a UPnP router", gateway_->szName);
        int rc = ByProtocol("upnp");
        return rc == kNoProtocol ? TOVUPF_APPLY_FAILED : rc;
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
    const int rules = static_cast<int>(runs_.size());
    tables_ = ReadPageTables(desc_.get());
    mode_ = PlanMode();
    if (mode_ == TableMode::kNone) {
        // The deletes clear every entry slot of a page, whether it holds an entry or not.
        Note("router %s: %d enabled rule%s (%d refused before sending), %d add job%s, %d entry slot%s to clear",
             gateway_->szName, rules, rules == 1 ? "" : "s", rules - valid, jobTotal_, jobTotal_ == 1 ? "" : "s",
             gRouterVar.nDelTotal, gRouterVar.nDelTotal == 1 ? "" : "s");
    } else {
        Note("router %s: %d enabled rule%s (%d refused before sending), %d add job%s; its table is read first and "
             "only what changed is sent",
             gateway_->szName, rules, rules == 1 ? "" : "s", rules - valid, jobTotal_, jobTotal_ == 1 ? "" : "s");
    }

    if (options_.blDryRun) {
        if (mode_ == TableMode::kNone) {
            DryRun();
            Note("dry run: nothing was sent");
        } else {
            DryRunFromTable();
            Note("dry run: nothing was changed (the login, the table read and the logout were sent)");
        }
        return failed_ || rules != valid ? TOVUPF_APPLY_FAILED : TOVUPF_APPLY_OK;
    }

    tovu::requests::Begin(true);
    bool ok = Login();
    if (ok) { ReadStatus(); }
    ok = ok && (mode_ == TableMode::kNone ? Clear() && AddAll() : ApplyFromTable());
    // A router that stopped answering shows nothing more: its rules stay as the run left them.
    if (reachable_ && (ok || report_->cleared || (mode_ != TableMode::kNone && changed_))) { ReadBack(); }
    Logout();
    return Finish();
}

namespace {

// The process a header file is named for: "<pid>", or "<pid>.<pid>" for the new file of a
// replacement of it that was never put in place (ReplaceFile's temporary name); else 0.
long HeaderFileOwner(std::string_view rest) {
    auto number = [](std::string_view digits) {
        long pid = digits.empty() ? -1 : 0;
        for (char c : digits) {
            pid = c >= '0' && c <= '9' && pid >= 0 && pid < (1L << 30) ? pid * 10 + (c - '0') : -1;
        }
        return pid;
    };
    const std::size_t dot = rest.find('.');
    const long pid = number(rest.substr(0, dot));
    if (dot != std::string_view::npos && number(rest.substr(dot + 1)) != pid) { return 0; }
    return pid > 0 ? pid : 0;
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
        const long pid = HeaderFileOwner(name.substr(prefix.size()));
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

}  // namespace tovu::road

extern "C" TOVUPF_API int TOVUPFApplyRouter(const TOVUPFApplyOptions *pOptions, TOVUPFApplyReport **ppReport) noexcept {
    using tovu::Cause;
    using tovu::Failure;
    if (ppReport != nullptr) { *ppReport = nullptr; }
    TOVUPFApplyOptions options;
    if (!tovu::road::ReadOptions(pOptions, &options)) {
        PF_ERR("Bad parameters: the options' nSize is 0 (TOVUPF_APPLY_OPTIONS_INIT sets it)");
        tovu::SetLastError(Cause::kInvalid, "the options' nSize is 0: set it with TOVUPF_APPLY_OPTIONS_INIT");
        return TOVUPF_APPLY_FAILED;
    }
    tovu::road::ApplyResult result;
    result.result = TOVUPF_APPLY_FAILED;
    bool ran = tovu::Guard(false, "out of memory", [&] {
        // Busy, or something at the lock's path that is no lock file: the cause says which. A wait
        // is said before it begins, with its bound, so a run never seems to hang.
        auto waiting = [&options](int seconds) {
            tovu::road::EmitStep(options, tovu::road::StepAbout{TOVUPF_STEP_NOTE},
                                 "waiting for another apply, database update or settings change to finish (at most " +
                                     std::to_string(seconds) + " s)");
        };
        if (tovu::AcquireLock(-1, &result.error, waiting) != 0) { return true; }
        // The switches are the caller's: the run sets them for itself and puts them back.
        const int showDebug = gblShowDebug;
        const int run = gblRun;
        tovu::road::DropStaleHeaderFiles();
        TOVUPFInit();
        TOVUPFInitRouterVar(&gRouterVar);
        // An exception ends the run with what it had so far; the report says it ran out of memory.
        constexpr int kThrew = -1000;
        result.result = tovu::Guard<int>(kThrew, "out of memory", [&] {
            tovu::road::Road road(options, &result);
            return road.Go();
        });
        if (result.result == kThrew) {
            result.result = TOVUPF_APPLY_FAILED;
            result.error = Failure(Cause::kNoMemory, "out of memory");
        }
        // The rules are in place where they go now; then what is left where they went before.
        tovu::Guard(false, "out of memory", [&] {
            tovu::road::UndoMovedAway(result.router, options, &result);
            return true;
        });
        tovu::requests::End();
        tovu::requests::RememberSecret(nullptr);
        // The header file holds the router's session cookie: it goes with the run.
        unlink(tovu::TempPathFor(tovu::paths::kHeader).c_str());
        TOVUPFFree();
        gblShowDebug = showDebug;
        gblRun = run;
        TOVUPFLockRelease();
        return true;
    });
    if (!ran) {
        result.result = TOVUPF_APPLY_FAILED;
        result.error = Failure(Cause::kNoMemory, "out of memory");
    }
    const int rc = result.result;
    tovu::SetLastError(rc == TOVUPF_APPLY_FAILED ? result.error : Failure());
    if (ppReport != nullptr) {
        *ppReport = tovu::Guard<TOVUPFApplyReport *>(nullptr, "out of memory", [&] {
            return tovu::road::NewApplyReport(std::move(result));
        });
        if (*ppReport == nullptr) { tovu::SetLastError(Cause::kNoMemory, "out of memory"); }
    }
    return rc;
}
