// Cuts a forwarding rule into jobs that the router's two pages can take, and writes each job's
// ports with the separators of the page that takes it.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "lib/section_list.h"
#include "routerdb/desc_keys.h"

namespace {

using tovu::kPortPage;
using tovu::kRangePage;
const char *const kAddPort = tovu::FindJobKind(kPortPage, false)->name;
const char *const kAddRange = tovu::FindJobKind(kRangePage, false)->name;

// A job's port list, like every value the router pages get, lives in a 1024-byte buffer.
constexpr std::size_t kMaxPortList = 1023;
constexpr int kBufSize = 1024;

using tovu::kMixField;
using tovu::kPortField;
using tovu::kRangeField;
using tovu::Takes;

// Replaces every `from` of the pair when the source list holds one. An empty result keeps the
// list as it was.
bool ConvertPair(std::string &src, std::string &router, const char *from, const char *to) {
    if (src.find(from) == std::string::npos) { return true; }
    for (std::string *list : {&src, &router}) {
        char out[kBufSize] = {};
        if (TOVUPFReplaceString(list->c_str(), out, kBufSize, from, to) != 0) { return false; }
        if (out[0] != '\0') { list->assign(out); }
    }
    return true;
}

bool IsSetAndNot(const char *value, const char *plain) {
    return value != nullptr && value[0] != '\0' && std::strcmp(value, plain) != 0;
}

std::vector<std::string_view> SplitItems(std::string_view text) {
    std::vector<std::string_view> items;
    tovu::ForEachCommaItem(text, [&items](std::string_view item) {
        items.push_back(item);
        return true;
    });
    return items;
}

bool IsPort(long long n) { return n >= 1 && n <= 65535; }

struct RangeJob {
    long long first = 0;
    long long last = 0;
    long long router = 0;
};

// Expanding a range means one job per port, so a range that does not read as two ports (or maps
// router ports past 65535) would either make a wrong job or billions of them.
bool ReadExpandable(std::string_view src, std::string_view router, RangeJob *out) {
    int first = 0, last = 0, mapped = 0;
    if (tovu::ScanIntPair(src, &first, &last) != 2 || !IsPort(first) || !IsPort(last)) { return false; }
    out->first = first;
    out->last = last;
    if (out->first > out->last) { return true; }  // reversed: no job, nothing to map
    if (tovu::ScanIntPair(router, &mapped, nullptr) < 1) { return false; }
    out->router = mapped;
    return IsPort(out->router) && IsPort(out->router + (out->last - out->first));
}


// What the two pages take and how they write ports. The description does not change while a
// rule is translated, so it is read once per rule, not once per job.
struct Pages {
    unsigned portType = 0;
    unsigned rangeType = 0;
    const char *portRangeDelim = nullptr;
    const char *portTokenDelim = nullptr;
    const char *rangeRangeDelim = nullptr;
    const char *rangeTokenDelim = nullptr;
};

Pages ReadPages(const HashNode *desc) {
    Pages pages;
    pages.portType = TOVUPFRouterPortTypeGet(desc, kPortPage);
    pages.rangeType = TOVUPFRouterPortTypeGet(desc, kRangePage);
    pages.portRangeDelim = TOVUPFConfGetValueByKey(desc, kPortPage, tovu::Key("range delimiter"));
    pages.portTokenDelim = TOVUPFConfGetValueByKey(desc, kPortPage, tovu::Key("token delimiter"));
    pages.rangeRangeDelim = TOVUPFConfGetValueByKey(desc, kRangePage, tovu::Key("range delimiter"));
    pages.rangeTokenDelim = TOVUPFConfGetValueByKey(desc, kRangePage, tovu::Key("token delimiter"));
    return pages;
}

// One job for a pair of port lists: the page that takes it, its delimiters, a copy of the rule.
int MakeJob(HashNode **jobs, const HashNode *rule, const Pages &pages, const char *portSrc, const char *portRouter) {
    return tovu::Guard<int>(-1, "New job failed", [&]() -> int {
        if (pages.portType == 0 && pages.rangeType == 0) {
            PF_ERR("invalid router port type");
            return -1;
        }
        int ruleType = TOVUPFRulePortTypeGet(portSrc);
        const char *jobName = nullptr;
        const char *rangeDelim = nullptr;
        const char *tokenDelim = nullptr;
        if (ruleType >= 0 && Takes(pages.portType, static_cast<unsigned>(ruleType))) {
            jobName = kAddPort;
            rangeDelim = pages.portRangeDelim;
            tokenDelim = pages.portTokenDelim;
        } else if (ruleType >= 0 && Takes(pages.rangeType, static_cast<unsigned>(ruleType))) {
            jobName = kAddRange;
            rangeDelim = pages.rangeRangeDelim;
            tokenDelim = pages.rangeTokenDelim;
        } else {
            PF_ERR("cannot determine op, szPortSrc=%s, szPortRouter=%s, PortTypeRule=0x%x, PortPagePortType=0x%x, "
                   "RangePagePortType=0x%x",
                   portSrc, portRouter, static_cast<unsigned>(ruleType), pages.portType, pages.rangeType);
            return -1;
        }

        std::string src(portSrc);
        std::string router(portRouter);
        if (IsSetAndNot(rangeDelim, "-") && !ConvertPair(src, router, "-", rangeDelim)) {
            PF_ERR("change range delimiter failed");
            return -1;
        }
        if (IsSetAndNot(tokenDelim, ",") && !ConvertPair(src, router, ",", tokenDelim)) {
            PF_ERR("change token delimiter failed");
            return -1;
        }

        HashNode *job = TOVUPFHashNodeNew(rule, jobName);
        if (job == nullptr || job->pHash == nullptr) {
            TOVUPFConfFree(job);
            PF_ERR("New job failed");
            return -1;
        }
        if (TLIBCSzHashSetValue(&job->pHash, "s_port", src.c_str()) != 0 ||
            TLIBCSzHashSetValue(&job->pHash, "r_port", router.c_str()) != 0) {
            TOVUPFConfFree(job);
            PF_ERR("set hash value failed");
            return -1;
        }
        if (TOVUPFHashNodeAppend(jobs, job) != 0) {
            TOVUPFConfFree(job);
            PF_ERR("add job failed");
            return -1;
        }
        return 0;
    });
}

struct Walk {
    const HashNode *rule;
    const Pages &pages;
    HashNode **end;
    HashNode *last = nullptr;
    std::string src;
    std::string router;
    bool portMark = false;
    bool rangeMark = false;

    bool AddJob(const std::string &s, const std::string &r) {
        if (MakeJob(end, rule, pages, s.c_str(), r.c_str()) != 0) {
            PF_ERR("add job to job list failed");
            return false;
        }
        // The job just made ends the list: appending through its link stays linear.
        last = *end;
        end = &last->pNext;
        return true;
    }

    bool Flush() {
        if (src.empty()) { return true; }
        bool ok = AddJob(src, router);
        src.clear();
        router.clear();
        return ok;
    }

    void AddPair(std::string_view s, std::string_view r) {
        if (!src.empty()) { src += ','; }
        src += s;
        if (!router.empty()) { router += ','; }
        router += r;
    }

    // One item joins the job being gathered. A page that takes one item of this kind per job
    // (splitOwn) starts a new job at the second; a page that takes no mix of ports and ranges
    // (splitMix) starts one when the kind changes. Ports and ranges mirror each other.
    bool AddItem(std::string_view s, std::string_view r, bool isRange, bool splitOwn, bool splitMix) {
        bool &own = isRange ? rangeMark : portMark;
        bool &other = isRange ? portMark : rangeMark;
        if ((splitOwn && own) || (other && splitMix)) {
            if (!Flush()) { return false; }
            other = false;
        }
        AddPair(s, r);
        own = true;
        return true;
    }

    // A range the router takes only as single ports: one job per port, after what was gathered.
    bool AddExpanded(std::string_view s, std::string_view r) {
        if (!Flush()) { return false; }
        RangeJob range;
        ReadExpandable(s, r, &range);
        for (long long p = range.first; p <= range.last; ++p) {
            if (!AddJob(std::to_string(p), std::to_string(range.router + (p - range.first)))) { return false; }
        }
        portMark = rangeMark = false;
        return true;
    }
};

// How a rule's items are cut into jobs for the pages the router has.
struct Cutting {
    bool splitPort;    // several ports, but no page takes several
    bool splitRange;   // several ranges, but no page takes several
    bool expandRange;  // ranges, but no page takes a range: each becomes single ports
    bool splitMix;     // ports and ranges, but no page takes them mixed
};

Cutting CuttingFor(unsigned rule, const Pages &pages) {
    auto neitherPage = [&](unsigned field, unsigned value) {
        return (pages.portType & field) != value && (pages.rangeType & field) != value;
    };
    Cutting c{};
    c.splitPort = (rule & kPortField) == PF_PORT_MULTI && neitherPage(kPortField, PF_PORT_MULTI);
    c.splitRange = (rule & kRangeField) == PF_RANGE_MULTI && neitherPage(kRangeField, PF_RANGE_MULTI);
    c.expandRange = (rule & kRangeField) != 0 && (pages.portType & kRangeField) == 0 && (pages.rangeType & kRangeField) == 0;
    c.splitMix = (rule & kMixField) == PF_PORT_RANGE_MIX && neitherPage(kMixField, PF_PORT_RANGE_MIX);
    return c;
}

// The rule's port type, from its source list; false (logged) when it has none.
bool ReadRuleType(const HashNode *rule, const char **sPort, unsigned *type) {
    *sPort = TLIBCSzHashGetValue(rule->pHash, "s_port");
    if (*sPort == nullptr) {
        PF_ERR("failed to get source port");
        PF_ERR("check split type error");
        return false;
    }
    int ruleType = TOVUPFRulePortTypeGet(*sPort);
    if (ruleType < 0) {
        PF_ERR("check rule port type error");
        PF_ERR("check split type error");
        return false;
    }
    *type = static_cast<unsigned>(ruleType);
    return true;
}

// The source and router items, paired by position; false (logged) when they cannot be paired.
bool ReadItems(const HashNode *rule, const char *sPort, std::vector<std::string_view> *srcItems,
               std::vector<std::string_view> *routerItems) {
    const char *rPort = TLIBCSzHashGetValue(rule->pHash, "r_port");
    if (rPort == nullptr) {
        PF_ERR("cannot get port number");
        return false;
    }
    // Beyond 1023 characters the port type was taken from a cut list and a job could not hold
    // its ports: refuse the rule whole rather than send a part of it.
    std::size_t sLen = std::strlen(sPort);
    std::size_t rLen = std::strlen(rPort);
    if (sLen > kMaxPortList || rLen > kMaxPortList) {
        PF_ERR("port list too long, s_port length=%zu, r_port length=%zu, limit=%zu", sLen, rLen, kMaxPortList);
        return false;
    }
    *srcItems = SplitItems(sPort);
    *routerItems = SplitItems(rPort);
    if (srcItems->empty() || routerItems->empty()) {
        PF_ERR("invalid port format");
        return false;
    }
    return true;
}

// Every range that will be expanded is checked before the first job, so that a bad item does
// not leave the rule half applied.
bool RangesExpandable(const std::vector<std::string_view> &srcItems, const std::vector<std::string_view> &routerItems,
                      std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i) {
        RangeJob range;
        if (srcItems[i].find('-') != std::string_view::npos && !ReadExpandable(srcItems[i], routerItems[i], &range)) {
            std::string s(srcItems[i]);
            std::string r(routerItems[i]);
            PF_ERR("invalid port range, szPortSrc=%s, szPortRouter=%s", s.c_str(), r.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int TOVUPFRuleToJobList(const HashNode *pDesc, const HashNode *pRule, HashNode **ppJobs) noexcept {
    if (pDesc == nullptr || pDesc->pHash == nullptr || pRule == nullptr || pRule->pHash == nullptr ||
        ppJobs == nullptr) {
        PF_ERR("BAD parameter");
        return -1;
    }
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int {
        const char *sPort = nullptr;
        unsigned rule = 0;
        if (!ReadRuleType(pRule, &sPort, &rule)) { return -1; }
        const Pages pages = ReadPages(pDesc);
        if (pages.portType == 0 && pages.rangeType == 0) {
            PF_ERR("invalid router port type");
            PF_ERR("check split type error");
            return -1;
        }
        const Cutting cut = CuttingFor(rule, pages);

        std::vector<std::string_view> srcItems;
        std::vector<std::string_view> routerItems;
        if (!ReadItems(pRule, sPort, &srcItems, &routerItems)) { return -1; }
        const std::size_t pairs = std::min(srcItems.size(), routerItems.size());
        if (cut.expandRange && !RangesExpandable(srcItems, routerItems, pairs)) { return -1; }

        // Callers plan every rule into one list: where this rule's jobs end, the next rule's go.
        Walk walk{pRule, pages, tovu::ListEnd(ppJobs), nullptr, {}, {}};
        bool ok = true;
        for (std::size_t i = 0; i < pairs && ok; ++i) {
            const bool isRange = srcItems[i].find('-') != std::string_view::npos;
            ok = isRange && cut.expandRange
                     ? walk.AddExpanded(srcItems[i], routerItems[i])
                     : walk.AddItem(srcItems[i], routerItems[i], isRange, isRange ? cut.splitRange : cut.splitPort,
                                    cut.splitMix);
        }
        ok = ok && walk.Flush();
        if (walk.last != nullptr) { tovu::RememberListEnd(ppJobs, walk.last); }
        return ok ? 0 : -1;
    });
}
