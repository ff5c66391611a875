// Runs a job by name against the router: the login and logout, or the delete jobs that clear
// the router's old entries, planned from the description's "delete type" and "max rule".
#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "web/specific_job.h"
#include "lib/internal/holders.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"

namespace {

int MaxRule(const HashNode *desc, const char *page) {
    int n = 0;
    const char *text = TOVUPFConfGetValueByKey(desc, page, tovu::Key("max rule"));
    if (text != nullptr) { tovu::ParseLeadingInt(text, &n); }
    return n;
}

// Appends the delete jobs of both pages to *jobs, reporting delete progress as they are planned.
// False when a job could not be made; the caller then drops the whole list.
bool PlanDeletes(const HashNode *tmpl, const HashNode *desc, HashNode **jobs) {
    int progress = 0;
    for (const tovu::JobKind &kind : tovu::kJobKinds) {
        if (!kind.deletes || kind.oneEntry) { continue; }
        const char *type = TOVUPFConfGetValueByKey(desc, kind.page, tovu::Key("delete type"));
        if (type == nullptr) { continue; }
        int maxRule = MaxRule(desc, kind.page);
        if (tovu::EqualsNoCase(type, "one")) {
            if (maxRule == 0) {
                PF_ERR("no define max rule number");
                continue;
            }
            for (int i = 0; i < maxRule; ++i) {
                ++progress;
                TOVUPFReportProgress(kind.name, progress);
                HashNode *job = TOVUPFHashNodeNew(tmpl, kind.name);
                if (job == nullptr || TOVUPFHashNodeAppend(jobs, job) != 0) {
                    TOVUPFConfFree(job);
                    PF_ERR("del port failed");
                    return false;
                }
            }
        } else if (tovu::EqualsNoCase(type, "all")) {
            HashNode *job = TOVUPFHashNodeNew(tmpl, kind.name);
            if (job == nullptr || TOVUPFHashNodeAppend(jobs, job) != 0) {
                TOVUPFConfFree(job);
                PF_ERR("del all failed");
                return false;
            }
            progress += maxRule;
            TOVUPFReportProgress(kind.name, progress);
        }
    }
    return true;
}

}  // namespace

bool tovu::PlanDeleteJobs(const HashNode *tmpl, const HashNode *desc, HashNode **jobs) {
    return PlanDeletes(tmpl, desc, jobs);
}

extern "C" int TOVUPFRunSpecificJob(const HashNode *pTemplate, const HashNode *pGateway, const HashNode *pDesc,
                                    const char *szJobName) noexcept {
    if (pDesc == nullptr || szJobName == nullptr || pGateway == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }

    tovu::HashChain jobs;
    // Only the exact names plan deletes; any other spelling is a job of its own name.
    const tovu::JobKind *kind = tovu::FindJobKind(szJobName);
    if (kind != nullptr && kind->deletes && std::strcmp(szJobName, kind->name) == 0) {
        if (!PlanDeletes(pTemplate, pDesc, jobs.addr())) {
            jobs.reset();
            PF_ERR("New task failed");
            return -1;
        }
    } else {
        jobs.reset(TOVUPFHashNodeNew(pTemplate, szJobName));
    }
    if (!jobs) {
        PF_ERR("New task failed");
        return -1;
    }

    for (HashNode *job = jobs.get(); job != nullptr; job = job->pNext) {
        // A template without a table gives jobs without one; they still need the router.
        if (job->pHash == nullptr) { job->pHash = TLIBCSzHashAlloc(1024); }
        if (job->pHash == nullptr || TLIBCSzHashSetValue(&job->pHash, "r_ip", pGateway->szName) != 0) {
            PF_ERR("Cannot specify router ip");
            return -1;
        }
    }

    if (TOVUPFCGIRunJobList(jobs.get(), pGateway, 1) != 0) {
        PF_ERR("login router or delete old rule failed");
        return -1;
    }
    return 0;
}
