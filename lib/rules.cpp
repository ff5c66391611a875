// Port-forwarding rules and test rules under /etc/portforward: reading, selection by router,
// writing, port-list classification, validity checks and counts.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <tovu/netsdk.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"
#include "lib/rules.h"
#include "lib/section_file.h"

namespace {

// Reads rule lists from configuration files, narrows them by id or router address, writes them
// back and works out what their port texts contain. The plain and test variants differ only in the
// path they hand to shared helpers, and writing goes through TOVUPFRuleBuildByPath, which finds
// the directory and lets WriteConfFileIn create it before the file is replaced. Port texts are
// split at commas and an entry with a "-" is treated as a range, both when classifying and when
// counting. No state is held between calls, and the lists handed out are new ones that the caller
// frees.
constexpr const char *kConfDir = tovu::paths::kConfDir;
constexpr const char *kRulePath = tovu::paths::kRuleConf;
constexpr const char *kTestRulePath = tovu::paths::kTestRuleConf;

HashNode *ReadAll(const char *path) {
    HashNode *list = nullptr;
    if (TOVUPFConfGet(&list, path, 0, 0, nullptr) < 0) { return nullptr; }
    return list;
}

// Null ids mean the whole file, but an empty text holds no ids and gives null. The result follows
// the order of the ids, not that of the file.
HashNode *ReadByIdList(const char *path, char *ids) {
    if (ids == nullptr) { return ReadAll(path); }
    HashNode *result = nullptr;
    char *save = nullptr;
    // strtok_r writes terminators into the caller's text, so ids must be writable and is no longer
    // the full list afterwards. Empty items, as in "1,,2", are skipped.
    for (char *id = strtok_r(ids, ",", &save); id != nullptr; id = strtok_r(nullptr, ",", &save)) {
        HashNode *part = nullptr;
        if (TOVUPFConfGet(&part, path, 0, 0, id) < 0 || part == nullptr) {
            PF_ERR("get rule failed , id=%s", id);
            // An id that cannot be read is logged and left out, so the result can hold fewer rules
            // than were asked for.
            continue;
        }
        TOVUPFHashNodeAppend(&result, part);
    }
    return result;
}

// The directory that holds path: the text before its last "/", passing over "/" that follow
// another "/" or a backslash. A bare file name or a file in "/" falls back to kConfDir.
std::string ParentDirOf(std::string path) {
    for (;;) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) { return kConfDir; }
        const char before = path[slash - 1];
        path.resize(slash);
        // Stops once the cut leaves no separator at the end. "/etc/a//b.conf" is first cut to
        // "/etc/a/", whose end is still a slash, and the next pass gives "/etc/a".
        if (before != '/' && before != '\\') { return path; }
    }
}

bool IsRange(std::string_view entry) { return entry.find('-') != std::string_view::npos; }

}  // namespace

namespace tovu {

int WriteConfFileIn(const HashNode *list, const char *dir, const char *path, mode_t mode) {
    struct stat st {};
    if (stat(dir, &st) != 0 && mkdir(dir, 0644) != 0 && errno != EEXIST) {
        PF_ERR("Failed to mkdir %s, errno=%m", dir);
        return -1;
    }
    if (WriteSectionFile(list, path, mode) != 0) {
        PF_ERR("Failed to set %s", path);
        return -1;
    }
    return 0;
}

}  // namespace tovu

extern "C" HashNode *TOVUPFRuleGet(void) noexcept { return ReadAll(kRulePath); }

extern "C" HashNode *TOVUPFTestRuleGet(void) noexcept { return ReadAll(kTestRulePath); }

extern "C" HashNode *TOVUPFRuleGetByPath(const char *szPath) noexcept { return ReadAll(szPath); }

extern "C" HashNode *TOVUPFRuleGetByIdList(char *szIds) noexcept { return ReadByIdList(kRulePath, szIds); }

extern "C" HashNode *TOVUPFTestRuleGetByIdList(char *szIds) noexcept { return ReadByIdList(kTestRulePath, szIds); }

extern "C" HashNode *TOVUPFRuleGetByIp(const HashNode *pRules, const char *szRouterIp) noexcept {
    if (szRouterIp == nullptr) {
        PF_ERR("Bad parameter");
        return nullptr;
    }
    char gateway[32] = {};
    const bool gatewayKnown = TOVUNetDefaultGatewayGet(gateway, sizeof gateway) == 0 && gateway[0] != '\0';
    // A misbehaving network library must not leave the text unterminated.
    gateway[sizeof gateway - 1] = '\0';

    HashNode *result = nullptr;
    HashNode **end = &result;  // copies go on in the rules' order
    for (const HashNode *rule = pRules; rule != nullptr; rule = rule->pNext) {
        if (rule->pHash == nullptr) { continue; }
        const char *routerIp = TLIBCSzHashGetValue(rule->pHash, "r_ip");
        const bool belongs = routerIp != nullptr ? std::strcmp(routerIp, szRouterIp) == 0
                                                 : gatewayKnown && std::strcmp(gateway, szRouterIp) == 0;
        if (!belongs) { continue; }
        HashNode *copy = TOVUPFHashNodeNew(rule, nullptr);
        if (copy == nullptr) {
            PF_ERR("new node failed");
            continue;
        }
        *end = copy;
        end = &copy->pNext;
    }
    return result;
}

extern "C" int TOVUPFRuleBuildByPath(const HashNode *pList, const char *szPath) noexcept {
    if (szPath == nullptr) {
        PF_ERR("Bad parameter: szFilePath=NULL");
        return -1;
    }
    std::string dir;
    const bool done = tovu::Guard(false, "strdup failed", [&] {
        dir = ParentDirOf(szPath);
        return true;
    });
    if (!done) { return -1; }
    return tovu::WriteConfFileIn(pList, dir.c_str(), szPath, 0644);
}

extern "C" int TOVUPFRuleBuild(const HashNode *pList) noexcept { return TOVUPFRuleBuildByPath(pList, kRulePath); }

extern "C" int TOVUPFTestRuleBuild(const HashNode *pList) noexcept { return TOVUPFRuleBuildByPath(pList, kTestRulePath); }

extern "C" int TOVUPFRulePortTypeGet(const char *szPorts) noexcept {
    if (szPorts == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    std::string_view ports(szPorts);
    // Only the first 1023 characters are classified; entries beyond that do not affect the result.
    if (ports.size() > 1023) { ports = ports.substr(0, 1023); }
    int singles = 0;
    int ranges = 0;
    tovu::ForEachCommaItem(ports, [&](std::string_view entry) {
        ++(IsRange(entry) ? ranges : singles);
        return true;
    });

    // The counts become flags: "80,443,8000-8010" has two singles and one range, giving
    // PF_PORT_MULTI | PF_RANGE_SINGLE | PF_PORT_RANGE_MIX. Text without entries gives 0, distinct
    // from the -1 for null.
    int type = 0;
    if (singles == 1) { type = PF_PORT_SINGLE; }
    if (singles >= 2) { type = PF_PORT_MULTI; }
    if (ranges == 1) { type |= PF_RANGE_SINGLE; }
    if (ranges >= 2) { type |= PF_RANGE_MULTI; }
    if (singles > 0 && ranges > 0) { type |= PF_PORT_RANGE_MIX; }
    return type;
}

extern "C" int TOVUPFIsValidPortNo(int nPort) noexcept { return nPort >= 1 && nPort <= 65535 ? 1 : 0; }

extern "C" int TOVUPFIsValidProto(const char *szProto) noexcept {
    if (szProto == nullptr) {
        PF_ERR("Invalied Argument!");
        return 0;
    }
    for (const char *known : {"udp", "tcp", "all"}) {
        if (tovu::EqualsNoCase(szProto, known)) { return 1; }
    }
    return 0;
}

extern "C" int TLIBPFCountRuleConf(const HashNode *pRules, int blPerEntry) noexcept {
    if (pRules == nullptr) {
        TLIBCErrSetEx(TLIBC_ERR_BAD_PARAMETER, __FILE__, __LINE__);
        return 0;
    }
    long long count = 0;
    auto result = [&count] { return count > INT_MAX ? INT_MAX : static_cast<int>(count); };
    for (const HashNode *rule = pRules; rule != nullptr; rule = rule->pNext) {
        const char *enabled = tovu::Value(rule, "enabled");
        const char *ports = tovu::Value(rule, "s_port");
        if (enabled == nullptr || ports == nullptr) {
            PF_ERR("can't get port number");
            return result();
        }
        if (ports[0] == '\0') {
            PF_ERR("critical error");
            return result();
        }
        int entries = 0;
        tovu::ForEachCommaItem(ports, [&entries](std::string_view) {
            ++entries;
            return false;
        });
        if (entries == 0) {
            PF_ERR("invalid port format");
            return result();
        }
        if (std::strcmp(enabled, "1") != 0) { continue; }

        bool invalid = false;
        tovu::ForEachCommaItem(ports, [&](std::string_view entry) {
            if (!IsRange(entry)) {
                ++count;
                return true;
            }
            int low = 0;
            int high = 0;
            tovu::ScanIntPair(entry, &low, &high);
            if (!TOVUPFIsValidPortNo(low) || !TOVUPFIsValidPortNo(high)) {
                invalid = true;
                return false;
            }
            if (low > high) { std::swap(low, high); }
            count += blPerEntry != 0 ? 1 : high - low + 1;
            return true;
        });
        if (invalid) { return result(); }
    }
    return result();
}

extern "C" int TOVUPFCountRuleByPath(int blPerEntry, const char *szPath) noexcept {
    HashNode *rules = TOVUPFRuleGetByPath(szPath);
    // A file that gives no list counts as 0, the same as one without enabled rules.
    if (rules == nullptr) { return 0; }
    const int count = TLIBPFCountRuleConf(rules, blPerEntry);
    TOVUPFConfFree(rules);
    return count;
}

extern "C" int TOVUPFCountRuleConf(int blPerEntry) noexcept { return TOVUPFCountRuleByPath(blPerEntry, kRulePath); }

extern "C" void TOVUPFRuleConfFree(PFRuleConf *pRecords) noexcept {
    while (pRecords != nullptr) {
        // The link is saved first because the record is gone after the free. Each record owns its
        // three strings, and a null one is harmless to free.
        PFRuleConf *next = pRecords->pNext;
        std::free(pRecords->szRouterPort);
        std::free(pRecords->szSrcPort);
        std::free(pRecords->szName);
        std::free(pRecords);
        pRecords = next;
    }
}
