// The road's records as the road fills them (plain C++ values), and the caller's records made
// from them once a call ends: each public record sits first in a box of the library's own, with
// its entries and strings beside it, so a record grows at its end without the caller's sizeof
// ever mattering.
#pragma once

#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"

namespace tovu::road {

struct RuleResult {
    std::string rule;  // the rule's id
    int status = TOVUPF_RULE_NOT_SENT;
    Cause cause = Cause::kNone;
    std::string reason, proto, host, hostPorts, routerPorts;
    // The rule's IPv6 side (a pinhole on its "s_ip6"), where it has one; only6: it has no other.
    bool has6 = false, only6 = false;
    int status6 = TOVUPF_RULE_NOT_SENT;
    Cause cause6 = Cause::kNone;
    std::string reason6, host6, ports6;
    int change = TOVUPF_CHANGE_NONE;
};

struct ApplyResult {
    std::string router;
    std::string method;
    int result = TOVUPF_APPLY_FAILED;
    Failure error;  // why the run stopped or failed
    bool cleared = false;
    int clearedCount = 0;
    std::string clearedText;
    std::vector<RuleResult> rules;
    int outsideKind = TOVUPF_OUTSIDE_UNKNOWN;
    std::string outsideAddress, outsideMeaning;
    // Ours on routers the rules no longer go to: removed there, or kept for a later try.
    int elsewhereRemoved = 0, elsewhereKept = 0;
    std::string elsewhereText;
    bool fromTable = false;  // planned from the router's own table
    int removed = 0;         // entries of ours removed
};

// The caller's report (free with TOVUPFApplyReportFree). Throws std::bad_alloc.
TOVUPFApplyReport *NewApplyReport(ApplyResult result);

struct MappingEntry {
    std::string proto;
    int external = 0;
    std::string host;
    int internal = 0;
    int leaseSeconds = 0;
    bool ours = false;
    std::string rule, description;
    int family = 4;
};

// The caller's list (free with TOVUPFMappingListFree). Throws std::bad_alloc.
TOVUPFMappingList *NewMappingList(std::string router, std::string method, std::vector<MappingEntry> entries);

struct DetectResult {
    std::string router;
    bool upnp = false;
    std::string upnpUrl, upnpName, upnpManufacturer, upnpModel, upnpExternalIp;
    bool natpmp = false;
    std::string natpmpExternalIp;
    bool pcp = false;
    bool web = false;
    std::string webTitle, models, notes;
    int outsideKind = TOVUPF_OUTSIDE_UNKNOWN;
    std::string outsideAddress, outsideMeaning;
};

// The caller's report (free with TOVUPFDetectReportFree). Throws std::bad_alloc.
TOVUPFDetectReport *NewDetectReport(DetectResult result);

// The caller's options as this library knows them: the fields the caller's nSize covers, the
// defaults for the rest. NULL gives every default; false for nSize 0.
bool ReadOptions(const TOVUPFApplyOptions *in, TOVUPFApplyOptions *out);

}  // namespace tovu::road
