// The caller's records, made from the road's once a call ends, with their accessors and free
// functions.
#include "road/records.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace tovu::road {

namespace {

// The public record first, so the caller's pointer to it is the box's own.
template <typename Pub, typename Data>
struct Box {
    Pub pub;
    // Owned by the box although it is a raw pointer: Publish takes it out of a unique_ptr and
    // Unpublish deletes it.
    Data *data;
};

// Joins a finished public record to the data its pointers lead into and hands both to the caller
// as one pointer. pub is copied here, so its counts and pointers must be final before the call;
// data changes owner but not address, so c_str() pointers taken from it stay good.
template <typename Pub, typename Data>
Pub *Publish(std::unique_ptr<Data> data, const Pub &pub) {
    auto box = std::make_unique<Box<Pub, Data>>();
    box->pub = pub;
    // Released only once the box exists: if that allocation throws, the unique_ptr still frees the
    // data.
    box->data = data.release();
    return &box.release()->pub;
}

// Gets back from the caller's pointer to the box around it. The pointer must have come from
// Publish with the same Pub and Data; nothing here can check that.
template <typename Pub, typename Data>
Box<Pub, Data> *BoxOf(const Pub *pub) {
    // In a standard-layout struct the first member shares the struct's address, which is what
    // makes the cast below valid. A change to Box that breaks this stops the build.
    static_assert(std::is_standard_layout_v<Box<Pub, Data>>);
    return reinterpret_cast<Box<Pub, Data> *>(const_cast<Pub *>(pub));
}

template <typename Pub, typename Data>
void Unpublish(Pub *pub) {
    if (pub == nullptr) { return; }
    Box<Pub, Data> *box = BoxOf<Pub, Data>(pub);
    delete box->data;
    delete box;
}

// rules holds the C records, one for each entry of result.rules at the same index, with strings
// borrowed from that entry. The two must live and die together.
struct ApplyData {
    ApplyResult result;
    std::vector<TOVUPFRuleReport> rules;
};

// records[i] borrows its strings from entries[i], so entries must not change once records is
// filled.
struct MappingData {
    std::string router, method;
    std::vector<MappingEntry> entries;
    std::vector<TOVUPFMapping> records;
};

struct DetectData {
    DetectResult result;
};

}  // namespace

TOVUPFApplyReport *NewApplyReport(ApplyResult result) {
    auto data = std::make_unique<ApplyData>();
    // Moved into its final place before any c_str() is taken: a short string may keep its
    // characters inside the object itself, so a pointer taken before the move could be left
    // dangling.
    data->result = std::move(result);
    const ApplyResult &r = data->result;
    TOVUPFApplyReport pub{};
    pub.nSize = sizeof pub;
    pub.szRouter = r.router.c_str();
    pub.szMethod = r.method.c_str();
    pub.nResult = r.result;
    // The text decides whether there is an error at all; a text whose failure carries no cause is
    // reported with the code of kFailed.
    pub.nError = r.error.text.empty() ? TOVUPF_E_NONE
                                      : CodeOf(r.error.Failed() ? r.error.cause : Cause::kFailed);
    pub.szError = r.error.text.c_str();
    pub.blCleared = r.cleared ? 1 : 0;
    pub.nCleared = r.clearedCount;
    pub.szCleared = r.clearedText.c_str();
    pub.nRules = static_cast<int>(r.rules.size());
    pub.nOutsideKind = r.outsideKind;
    pub.szOutsideAddress = r.outsideAddress.c_str();
    pub.szOutsideMeaning = r.outsideMeaning.c_str();
    pub.nElsewhereRemoved = r.elsewhereRemoved;
    pub.nElsewhereKept = r.elsewhereKept;
    pub.szElsewhere = r.elsewhereText.c_str();
    pub.blFromTable = r.fromTable ? 1 : 0;
    pub.nRemoved = r.removed;
    // Sized once, before the loop: TOVUPFApplyReportRule gives out addresses inside this vector,
    // so it must not grow later.
    data->rules.resize(r.rules.size());
    for (std::size_t i = 0; i < r.rules.size(); ++i) {
        const RuleResult &from = r.rules[i];
        TOVUPFRuleReport &to = data->rules[i];
        to = TOVUPFRuleReport{};
        to.nSize = sizeof to;
        to.szRule = from.rule.c_str();
        to.nStatus = from.status;
        // An applied rule reports no error, whatever cause its result still carries.
        to.nCause = from.status == TOVUPF_RULE_APPLIED ? TOVUPF_E_NONE : CodeOf(from.cause);
        to.szReason = from.reason.c_str();
        to.szProto = from.proto.c_str();
        to.szHost = from.host.c_str();
        to.szHostPorts = from.hostPorts.c_str();
        to.szRouterPorts = from.routerPorts.c_str();
        // Without an IPv6 side the status says so and the cause is none, so status6 and cause6 are
        // not read for such a rule.
        to.nStatus6 = from.has6 ? from.status6 : TOVUPF_RULE_NO_FAMILY;
        to.nCause6 = !from.has6 || from.status6 == TOVUPF_RULE_APPLIED ? TOVUPF_E_NONE : CodeOf(from.cause6);
        to.szReason6 = from.reason6.c_str();
        to.szHost6 = from.host6.c_str();
        to.szPorts6 = from.ports6.c_str();
        to.nChange = from.change;
        pub.nUnchanged += from.change == TOVUPF_CHANGE_UNCHANGED ? 1 : 0;
        // Added as far as the router took it: a refused add changed nothing.
        pub.nAdded += from.change == TOVUPF_CHANGE_ADDED && from.status != TOVUPF_RULE_REFUSED &&
                              from.status != TOVUPF_RULE_INVALID ? 1 : 0;
        // Exactly one counter goes up for each rule, and a status not named here counts as not
        // sent, so the five add up to nRules: applied, applied, refused gives nApplied 2 and
        // nRefused 1.
        int *count = from.status == TOVUPF_RULE_APPLIED         ? &pub.nApplied
                     : from.status == TOVUPF_RULE_NOT_CONFIRMED ? &pub.nNotConfirmed
                     : from.status == TOVUPF_RULE_REFUSED       ? &pub.nRefused
                     : from.status == TOVUPF_RULE_INVALID       ? &pub.nInvalid
                                                                : &pub.nNotSent;
        ++*count;
    }
    return Publish(std::move(data), pub);
}

// Takes its arguments by value and moves them into the heap data first, so the pointers set below
// refer to strings the list itself owns.
TOVUPFMappingList *NewMappingList(std::string router, std::string method, std::vector<MappingEntry> entries) {
    auto data = std::make_unique<MappingData>();
    data->router = std::move(router);
    data->method = std::move(method);
    data->entries = std::move(entries);
    data->records.resize(data->entries.size());
    for (std::size_t i = 0; i < data->entries.size(); ++i) {
        const MappingEntry &from = data->entries[i];
        TOVUPFMapping &to = data->records[i];
        to = TOVUPFMapping{};
        to.nSize = sizeof to;
        to.szProto = from.proto.c_str();
        to.nExternalPort = from.external;
        to.szHost = from.host.c_str();
        to.nInternalPort = from.internal;
        to.nLeaseSeconds = from.leaseSeconds;
        to.blOurs = from.ours ? 1 : 0;
        to.szRule = from.rule.c_str();
        to.szDescription = from.description.c_str();
        to.nFamily = from.family;
    }
    TOVUPFMappingList pub{};
    pub.nSize = sizeof pub;
    pub.szRouter = data->router.c_str();
    pub.szMethod = data->method.c_str();
    pub.nMappings = static_cast<int>(data->records.size());
    return Publish(std::move(data), pub);
}

// Strings the detection left empty reach the caller as "", not as null, since c_str() never
// returns null.
TOVUPFDetectReport *NewDetectReport(DetectResult result) {
    auto data = std::make_unique<DetectData>();
    data->result = std::move(result);
    const DetectResult &r = data->result;
    TOVUPFDetectReport pub{};
    pub.nSize = sizeof pub;
    pub.szRouter = r.router.c_str();
    pub.blUpnp = r.upnp ? 1 : 0;
    pub.szUpnpUrl = r.upnpUrl.c_str();
    pub.szUpnpName = r.upnpName.c_str();
    pub.szUpnpManufacturer = r.upnpManufacturer.c_str();
    pub.szUpnpModel = r.upnpModel.c_str();
    pub.szUpnpExternalIp = r.upnpExternalIp.c_str();
    pub.blNatpmp = r.natpmp ? 1 : 0;
    pub.szNatpmpExternalIp = r.natpmpExternalIp.c_str();
    pub.blPcp = r.pcp ? 1 : 0;
    pub.blWeb = r.web ? 1 : 0;
    pub.szWebTitle = r.webTitle.c_str();
    pub.szModels = r.models.c_str();
    pub.szNotes = r.notes.c_str();
    pub.nOutsideKind = r.outsideKind;
    pub.szOutsideAddress = r.outsideAddress.c_str();
    pub.szOutsideMeaning = r.outsideMeaning.c_str();
    return Publish(std::move(data), pub);
}

// Copies as much of the caller's options as both sides know. With nSize 24 against a struct of 40
// bytes, 24 are copied and the last 16 keep their defaults; a larger nSize is cut to 40. Null
// means all defaults, and a size of 0 is refused with false.
bool ReadOptions(const TOVUPFApplyOptions *in, TOVUPFApplyOptions *out) {
    *out = TOVUPFApplyOptions{};
    out->nSize = sizeof *out;
    if (in == nullptr) { return true; }
    if (in->nSize == 0) { return false; }
    // A caller built against an older header has fewer fields: the rest keep their defaults.
    std::memcpy(out, in, std::min<std::size_t>(in->nSize, sizeof *out));
    // The copy has just overwritten nSize with the caller's; put back, it describes the full
    // struct that out is.
    out->nSize = sizeof *out;
    return true;
}

}  // namespace tovu::road

using namespace tovu::road;

extern "C" TOVUPF_API const TOVUPFRuleReport *TOVUPFApplyReportRule(const TOVUPFApplyReport *pReport,
                                                                    int nIndex) noexcept {
    // With nRules 3, indexes 0 to 2 are served, while -1 and 3 give null.
    if (pReport == nullptr || nIndex < 0 || nIndex >= pReport->nRules) { return nullptr; }
    // The record still belongs to the report: the pointer is good until TOVUPFApplyReportFree.
    return &BoxOf<TOVUPFApplyReport, ApplyData>(pReport)->data->rules[static_cast<std::size_t>(nIndex)];
}

// Frees the report with its rule records and all their strings, so pointers got from it must not
// be used afterwards. Null does nothing.
extern "C" TOVUPF_API void TOVUPFApplyReportFree(TOVUPFApplyReport *pReport) noexcept {
    Unpublish<TOVUPFApplyReport, ApplyData>(pReport);
}

extern "C" TOVUPF_API const TOVUPFMapping *TOVUPFMappingListAt(const TOVUPFMappingList *pList, int nIndex) noexcept {
    if (pList == nullptr || nIndex < 0 || nIndex >= pList->nMappings) { return nullptr; }
    return &BoxOf<TOVUPFMappingList, MappingData>(pList)->data->records[static_cast<std::size_t>(nIndex)];
}

extern "C" TOVUPF_API void TOVUPFMappingListFree(TOVUPFMappingList *pList) noexcept {
    Unpublish<TOVUPFMappingList, MappingData>(pList);
}

extern "C" TOVUPF_API void TOVUPFDetectReportFree(TOVUPFDetectReport *pReport) noexcept {
    Unpublish<TOVUPFDetectReport, DetectData>(pReport);
}
