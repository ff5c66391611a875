// Carries a job list out against the router: each job's script section is expanded, filled for
// the job and run line by line (module calls, flow lines, requests through curl). Pages that take
// all rules in one request are filled job after job into one script that runs once at the end.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "web/job_runner.h"
#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/request_log.h"
#include "lib/internal/text.h"
#include "routerdb/router_desc.h"
#include "web/substitute.h"

namespace tovu {

namespace {

constexpr const char *kOutputFile = tovu::paths::kOutput;
constexpr int kMacroBufferSize = 32768;
constexpr int kCustomBufferSize = 4096;

bool IsModuleLine(const char *line) {
    return StartsWithNoCase(line, "${tovu_custom") || StartsWithNoCase(line, "${tovu_macro");
}

bool IsDeleteJob(const char *name) {
    const JobKind *kind = FindJobKind(name);
    return kind != nullptr && kind->deletes;
}

// Requests of a local router are shown, and with gblRun 0 held back, while debugging.
bool DebugLocalRouter() { return gblShowDebug != 0 && gRouterVar.blLocalRouter == 1; }

}  // namespace

namespace {

// The lines a job's requests come from: its section, expanded in place for this job (so a later
// job of the same name starts from the expanded lines), or the batch gathered so far.
const SzList *JobLines(const HashNode *gateway, const HashNode *desc, ListNode *script, const HashNode *job,
                       int index, const ListNode *previous) {
    const SzList *lines = nullptr;
    if (previous == nullptr) {
        ListNode *section = RouterDBOpsGetSection(script, job->szName);
        if (section == nullptr || section->pList == nullptr) {
            PF_ERR("cannot find section, name=%s", job->szName);
            return nullptr;
        }
        TOVUPFExpandScript(&section->pList, job, index, desc);
        TOVUPFRemoveReduant(&section->pList, job, index, gateway, desc);
        lines = section->pList;
    } else {
        lines = previous->pList;
    }
    if (lines == nullptr) { PF_ERR("cannot load op section, section=%s", job->szName); }
    return lines;
}

// One line with its module macros and then its variables filled, pushed onto filled. False
// (logged) when it cannot be; a macro that fails leaves the line as written.
bool FillJobLine(const char *line, const HashNode *gateway, const HashNode *desc, const HashNode *job, int index,
                 bool batched, std::vector<char> &macro, ListHolder &filled) {
    const char *text = line;
    // Without a reference there is nothing to replace; the call would only clear the buffer,
    // for every line of every job.
    if (!StartsWithNoCase(line, "${tovu_macro") && std::strstr(line, "${tovu_macro") != nullptr) {
        macro.assign(kMacroBufferSize, '\0');
        if (CGIReplaceVarOneByCustomOp(line, macro.data(), kMacroBufferSize, "${tovu_macro") != 0) {
            PF_ERR("cannot handle customize op");
        } else if (macro[0] != '\0') {
            text = macro.data();
        }
    }
    char *result = nullptr;
    // A batched pass fills only its own copies: what earlier passes filled in stays.
    int rc = tovu::FillLine(text, &result, job, index, gateway, desc, batched);
    CharsHolder held(result);
    if (rc < 0 || result == nullptr) {
        PF_ERR("allocate cmd failed");
        return false;
    }
    if (TLIBCSzListPush(filled.addr(), result) < 0) {
        PF_ERR("add command failed");
        return false;
    }
    return true;
}

}  // namespace

ListNode *CGIGetJobScript(const HashNode *gateway, const HashNode *desc, ListNode *script, const HashNode *job,
                                 int index, const ListNode *previous) {
    if (gateway == nullptr || desc == nullptr || script == nullptr || job == nullptr) {
        PF_ERR("Bad paramemter");
        return nullptr;
    }
    if (job->szName[0] == '\0') {
        PF_ERR("error job name");
        return nullptr;
    }
    const SzList *lines = JobLines(gateway, desc, script, job, index, previous);
    if (lines == nullptr) { return nullptr; }

    return tovu::Guard<ListNode *>(nullptr, "calloc failed", [&]() -> ListNode * {
        ListHolder filled(NewList(1024));
        if (!filled) {
            PF_ERR("calloc failed");
            return nullptr;
        }
        std::vector<char> macro;  // only for lines that refer to module results
        for (int i = 0; i < lines->nItem; ++i) {
            const char *line = TLIBCSzListGet(lines, i);
            if (line == nullptr || line[0] == '\0' || line[0] == '#') { continue; }
            if (!FillJobLine(line, gateway, desc, job, index, previous != nullptr, macro, filled)) { return nullptr; }
        }
        ListNode *node = TOVUPFListNodeNew(job->szName);
        if (node == nullptr) {
            PF_ERR("new node failed");
            return nullptr;
        }
        // A section of comments and blank lines is prepared all the same: it just sends nothing.
        node->pList = filled.release();
        return node;
    });
}

namespace {

// What every line of one job's run needs.
struct RunContext {
    const HashNode *job;
    int index;
    const HashNode *gateway;
    const HashNode *desc;
    const char *jobName;
    bool loginOrLogout;
    std::vector<char> &custom;  // the line with its custom results filled in
};

// A module line runs its module; a failure is logged and the job goes on.
void RunModuleLine(const RunContext &ctx, const char *line) {
    const char *page = TOVUPFGetDescPageByUrl(ctx.jobName);
    if (page == nullptr) {
        PF_ERR("invalid url section name");
    } else if (TOVUPFModuleRun(line, ctx.gateway, ctx.desc, page, ctx.jobName, ctx.job, ctx.index) < 0) {
        PF_ERR("run customize op failed");
    }
}

// True when text is a flow line, which it then carries out (a comparison sets *skip).
bool RunFlowLine(const char *text, int *skip) {
    if (StartsWithNoCase(text, "tovu_if_greater_than")) {
        int n = TOVUPFModuleFlowIfGreaterThan(text);
        if (n >= 1) {
            *skip = n;
            if (DebugLocalRouter()) {
                std::printf("skip %d url\n", n);
                std::fflush(stdout);
            }
        }
        return true;
    }
    if (StartsWithNoCase(text, "tovu_sleep")) {
        TOVUPFModuleFlowSleep(text);
        return true;
    }
    return false;
}

// Sends one request line through curl; false (logged) when it could not be sent.
bool SendRequest(const RunContext &ctx, const char *text) {
    if (DebugLocalRouter()) {
        std::string shown = MaskRouterPassword(text, ctx.gateway, ctx.desc);
        std::printf("url=\n%s\n", shown.c_str());
        std::fflush(stdout);
        // Held back while debugging, but logging in and out still happen.
        if (gblRun == 0 && !ctx.loginOrLogout) { return true; }
    }
    ParamContainer *container = nullptr;
    if (TOVUPFCGIUrlToCurlCmd(text, &container, ctx.gateway, ctx.desc, ctx.jobName) != 0) {
        PF_ERR("allocate cmd failed");
        return false;
    }
    ContainerHolder held(container);
    if (TOVUPFCurlRunParamContainer(container, kOutputFile) != 0) {
        PF_ERR("run cmd failed");
        return false;
    }
    return true;
}

// One line of the job's script; false ends the job with a failure.
bool RunLine(const RunContext &ctx, const char *line, int *skip) {
    if (IsModuleLine(line)) {
        RunModuleLine(ctx, line);
        return true;
    }
    ctx.custom[0] = '\0';
    if (std::strstr(line, "${tovu_custom") != nullptr &&
        CGIReplaceVarOneByCustomOp(line, ctx.custom.data(), kCustomBufferSize, "${tovu_custom") != 0) {
        PF_ERR("cannot handle customize op");
        return true;
    }
    const char *text = ctx.custom[0] != '\0' ? ctx.custom.data() : line;
    if (RunFlowLine(text, skip)) { return true; }
    return SendRequest(ctx, text);
}

}  // namespace

static int CGIRunUrlList(const HashNode *job, int index, const ListNode *jobScript, const HashNode *gateway,
                         const HashNode *desc) {
    if (job == nullptr || index < 0 || jobScript == nullptr || jobScript->pList == nullptr ||
        jobScript->szName[0] == '\0' || gateway == nullptr || gateway->pHash == nullptr || desc == nullptr ||
        desc->pHash == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }

    const char *jobName = jobScript->szName;
    const bool loginOrLogout = EqualsNoCase(jobName, "login") || EqualsNoCase(jobName, "logout");
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int {
        std::vector<char> custom(kCustomBufferSize);
        const RunContext ctx{job, index, gateway, desc, jobName, loginOrLogout, custom};
        int skip = 0;
        for (const ListNode *part = jobScript; part != nullptr; part = part->pNext) {
            if (part->pList == nullptr) { continue; }
            for (int i = 0; i < part->pList->nItem; ++i) {
                const char *line = TLIBCSzListGet(part->pList, i);
                if (line == nullptr) { continue; }
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (!RunLine(ctx, line, &skip)) { return -1; }
            }
        }
        return 0;
    });
}

}  // namespace tovu

namespace tovu {

int RunJobList(HashNode *pJobs, const HashNode *pGateway, int nFirstIndex, const HashNode *desc, ListNode *script) {
    const requests::HeldLimits limits;  // one look at the defaults for the whole list
    bool perRule = true;
    ScriptChain batch;  // the script that the batched add jobs fill one after the other
    int index = nFirstIndex;
    for (HashNode *job = pJobs; job != nullptr; job = job->pNext, ++index) {
        if (job->pHash == nullptr || job->szName[0] == '\0') { continue; }

        if (const JobKind *kind = FindJobKind(job->szName); kind != nullptr && !kind->deletes) {
            perRule = TOVUPFIsAddPerRule(desc, kind->page) != 0;
        }

        // Only batched jobs continue the batch: a per-rule job always starts from its own section.
        ScriptChain jobScript(
            CGIGetJobScript(pGateway, desc, script, job, index, perRule ? nullptr : batch.get()));
        if (!jobScript) {
            if (!IsDeleteJob(job->szName)) { PF_ERR("get script failed"); }
            continue;
        }

        // After the preparation, so that ${rule_id} of this job is the id before it.
        TOVVUPFAddRuleId(job->szName);

        if (perRule) {
            if (CGIRunUrlList(job, index, jobScript.get(), pGateway, desc) != 0) {
                PF_ERR("run url list failed");
            }
        } else {
            batch = std::move(jobScript);
        }
    }

    int result = 0;
    // A batch is sent even when a per-rule job came after it: its rules were prepared and must
    // not be dropped silently.
    if (batch && CGIRunUrlList(pJobs, 1, batch.get(), pGateway, desc) != 0) {
        PF_ERR("run url list failed");
        result = -1;
    }
    return result;
}

}  // namespace tovu

extern "C" int TOVUPFCGIRunJobList(HashNode *pJobs, const HashNode *pGateway, int nFirstIndex) noexcept {
    using namespace tovu;
    if (pGateway == nullptr || pJobs == nullptr) {
        PF_ERR("run job failed");
        return -1;
    }

    HashChain desc;
    ScriptChain script;
    // A description without any section cannot drive a single job either; say so once instead
    // of failing every job and answering success.
    if (TOVUPFRouterDBLoadDescAndOpsByIp(pGateway, desc.addr(), script.addr()) != 0 || !desc || !script) {
        PF_ERR("cannot get router db");
        return -1;
    }
    return RunJobList(pJobs, pGateway, nFirstIndex, desc.get(), script.get());
}
