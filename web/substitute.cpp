// Filling script lines: the built-in ${...} variables of a job, and references to the results of
// custom operations.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <tovu/portforward.h>

#include "web/substitute.h"
#include "lib/internal/guard.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"

namespace {

// Variables and values live in 1024-byte buffers elsewhere in the library.
constexpr std::size_t kMaxVariable = 1023;
constexpr std::size_t kMaxValue = 1023;

// Comments number the router's entries; they keep rising for the life of the process so that two
// job lists never give two entries the same comment.
int gAddComment = 0;
int gDelComment = 0;


enum class Var {
    kPfAddJobNum, kHttp, kRouterPort, kRouterIp, kSrcIpNetwork, kSrcIp1, kSrcIp2, kSrcIp3, kSrcIpHost,
    kSrcIp, kRuleId, kComment, kProto, kSportNum, kSportStart, kSportEnd, kSport, kRportNum,
    kRportStart, kRportEnd, kRport, kHttpHeader, kEntryId, kEntryName, kNone
};

struct NamedVar {
    std::string_view name;  // lower case
    Var var;
};

// In the order the names are tried; "${src_ip_host}" and "${src_ip4}" are one rule.
constexpr NamedVar kNamedVars[] = {
    {"${http}", Var::kHttp},
    {"${router_port}", Var::kRouterPort},
    {"${router_ip}", Var::kRouterIp},
    {"${src_ip_network}", Var::kSrcIpNetwork},
    {"${src_ip1}", Var::kSrcIp1},
    {"${src_ip2}", Var::kSrcIp2},
    {"${src_ip3}", Var::kSrcIp3},
    {"${src_ip_host}", Var::kSrcIpHost},
    {"${src_ip4}", Var::kSrcIpHost},
    {"${src_ip}", Var::kSrcIp},
    {"${rule_id}", Var::kRuleId},
    {"${comment}", Var::kComment},
    {"${proto}", Var::kProto},
    {"${sport_num}", Var::kSportNum},
    {"${sport_start}", Var::kSportStart},
    {"${sport_end}", Var::kSportEnd},
    {"${sport}", Var::kSport},
    {"${rport_num}", Var::kRportNum},
    {"${rport_start}", Var::kRportStart},
    {"${rport_end}", Var::kRportEnd},
    {"${rport}", Var::kRport},
    {"${http_header}", Var::kHttpHeader},
    {"${entry_id}", Var::kEntryId},
    {"${entry_name}", Var::kEntryName},
};

// Everything one line's variables are filled from. The account is the same for every variable
// of a line, so it is fetched once.
struct LineContext {
    const HashNode *job;
    int index;
    const HashNode *gateway;
    const HashNode *desc;
    const tovu::JobKind *kind;  // null for jobs of no kind (login, logout, ...)
    bool accountFetched;
    int accountResult;
    const char *user;
    const char *pass;
};

const char *JobValue(const LineContext &ctx, const char *key) {
    return TLIBCSzHashGetValue(ctx.job->pHash, key);
}

const char *GatewayValue(const LineContext &ctx, const char *key) {
    return ctx.gateway->pHash == nullptr ? nullptr : TLIBCSzHashGetValue(ctx.gateway->pHash, key);
}

std::string_view Bounded(const char *text, std::size_t size) {
    return std::string_view(text, strnlen(text, size));
}

// The variable text with its default (from the first ":" up to the blank or "}" after it) cut out.
std::string WithoutDefault(std::string_view var) {
    std::size_t colon = var.find(':');
    if (colon == std::string_view::npos) { return std::string(var); }
    std::size_t end = var.find(' ', colon);
    if (end == std::string_view::npos) { end = var.find('}', colon); }
    std::string out(var.substr(0, colon));
    if (end != std::string_view::npos) { out.append(var.substr(end)); }
    return out;
}

// Which named variable the text stands for at this job index: '${sport}', '${sport:80}',
// '${sport 2}' and '${sport:80 2}' all name "${sport}" at index 2.
Var MatchNamed(std::string_view var, int index) {
    // Most variables are a bare name ('${sport}'): compared as they stand, nothing to cut.
    if (var.find_first_of(": ") == std::string_view::npos) {
        for (const NamedVar &named : kNamedVars) {
            if (tovu::EqualsNoCase(var, named.name)) { return named.var; }
        }
        return Var::kNone;
    }
    std::string bare = WithoutDefault(var);
    for (char &c : bare) {
        if (c >= 'A' && c <= 'Z') { c = static_cast<char>(c - 'A' + 'a'); }
    }
    std::string untagged;
    std::string tag = std::string(" ").append(std::to_string(index)).append("}");
    if (bare.size() > tag.size() && bare.compare(bare.size() - tag.size(), tag.size(), tag) == 0) {
        untagged = bare.substr(0, bare.size() - tag.size()) + "}";
    }
    for (const NamedVar &named : kNamedVars) {
        if (bare == named.name || untagged == named.name) { return named.var; }
    }
    return Var::kNone;
}

// Source address: the job's own, else the appliance's.
std::string_view SourceAddress(const LineContext &ctx) {
    const char *ip = JobValue(ctx, "s_ip");
    if (ip != nullptr && *ip != '\0') { return ip; }
    return Bounded(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp);
}

// Field `field` (from 0) of a dotted address; fails when the dot after it is missing.
bool DottedField(std::string_view ip, int field, std::string *value) {
    std::size_t begin = 0;
    for (int i = 0; i < field; ++i) {
        std::size_t dot = ip.find('.', begin);
        if (dot == std::string_view::npos) { return false; }
        begin = dot + 1;
    }
    std::size_t end = ip.find('.', begin);
    if (end == std::string_view::npos) { return false; }
    value->assign(ip.substr(begin, end - begin));
    return true;
}

bool PortValue(const LineContext &ctx, const char *key, Var what, std::string *value) {
    const char *ports = JobValue(ctx, key);
    if (ports == nullptr) { return false; }
    std::string_view list(ports);
    std::size_t dash = list.find('-');
    switch (what) {
    case Var::kSportNum: *value = std::to_string(TOVUPFCountPortNum(ports)); break;
    case Var::kSportStart: value->assign(list.substr(0, dash)); break;
    case Var::kSportEnd:
        value->assign(dash == std::string_view::npos || dash + 1 == list.size() ? list : list.substr(dash + 1));
        break;
    default: value->assign(list); break;
    }
    return true;
}

bool ProtoValue(const LineContext &ctx, std::string *value) {
    const char *proto = JobValue(ctx, "protocol name");
    if (proto == nullptr) { return false; }
    const char *page = ctx.kind == nullptr ? nullptr : ctx.kind->page;
    if (page == nullptr) {
        value->clear();
        return true;
    }
    const char *key = tovu::StartsWithNoCase(proto, "tcp")   ? tovu::Key("tcp")
                      : tovu::StartsWithNoCase(proto, "udp") ? tovu::Key("udp")
                                                             : tovu::Key("tcp_udp");
    const char *found = TOVUPFConfGetValueByKey(ctx.desc, page, key);
    value->assign(found == nullptr ? "" : found);
    return true;
}

bool CommentValue(const LineContext &ctx, std::string *value) {
    // Jobs of no kind show the next add comment without taking it.
    int number = gAddComment;
    if (ctx.kind != nullptr) { number = ctx.kind->deletes ? gDelComment++ : gAddComment++; }
    *value = "tovu" + std::to_string(number);
    return true;
}

bool NamedValue(const LineContext &ctx, Var var, std::string *value) {
    switch (var) {
    case Var::kHttp:
    case Var::kRouterPort: {
        const char *found = GatewayValue(ctx, var == Var::kHttp ? "conn_type" : "conn_port");
        if (found == nullptr) { return false; }
        value->assign(found);
        return true;
    }
    case Var::kRouterIp: value->assign(Bounded(ctx.gateway->szName, sizeof ctx.gateway->szName)); return true;
    case Var::kSrcIpNetwork:
    case Var::kSrcIpHost: {
        std::string_view ip = SourceAddress(ctx);
        std::size_t dot = ip.rfind('.');
        if (dot == std::string_view::npos) { return false; }
        value->assign(var == Var::kSrcIpNetwork ? ip.substr(0, dot) : ip.substr(dot + 1));
        return true;
    }
    case Var::kSrcIp1: return DottedField(SourceAddress(ctx), 0, value);
    case Var::kSrcIp2: return DottedField(SourceAddress(ctx), 1, value);
    case Var::kSrcIp3: return DottedField(SourceAddress(ctx), 2, value);
    case Var::kSrcIp: {
        std::string_view ip = SourceAddress(ctx);
        if (ip.empty()) { return false; }
        value->assign(ip);
        return true;
    }
    case Var::kRuleId: {
        char id[1024] = {};
        if (TOVUPFGetCurrentRuleId(ctx.job->szName, ctx.desc, id, sizeof id) < 0) { return false; }
        value->assign(Bounded(id, sizeof id));
        return true;
    }
    case Var::kComment: return CommentValue(ctx, value);
    case Var::kProto: return ProtoValue(ctx, value);
    case Var::kSportNum:
    case Var::kSportStart:
    case Var::kSportEnd:
    case Var::kSport: return PortValue(ctx, "s_port", var, value);
    case Var::kRportNum: return PortValue(ctx, "r_port", Var::kSportNum, value);
    case Var::kRportStart: return PortValue(ctx, "r_port", Var::kSportStart, value);
    case Var::kRportEnd: return PortValue(ctx, "r_port", Var::kSportEnd, value);
    case Var::kRport: return PortValue(ctx, "r_port", Var::kSport, value);
    case Var::kHttpHeader: *value = tovu::TempPathFor(tovu::paths::kHeader) + " "; return true;
    case Var::kEntryId:
    case Var::kEntryName: {
        // The entry of the router's table that a removal of one entry names.
        const char *found = JobValue(ctx, var == Var::kEntryId ? "entry_id" : "entry_name");
        if (found == nullptr) { return false; }
        value->assign(found);
        return true;
    }
    default: return false;
    }
}

// A variable of some job's copy in a batched script: its own job's pass takes the plain name
// ('${on:off 2}' gives 'on' at index 2), every other pass leaves it for later.
bool IndexedValue(std::string_view var, int index, std::string *value) {
    std::size_t space = var.rfind(' ');
    if (space == std::string_view::npos || var.find('{') == std::string_view::npos) { return false; }
    long long tag = 0;
    for (std::size_t i = space + 1; i < var.size() && var[i] >= '0' && var[i] <= '9'; ++i) {
        tag = tag * 10 + (var[i] - '0');
        if (tag > 1LL << 40) { break; }  // far beyond any int index; stop before overflow
    }
    if (tag != index) {
        value->assign(var);
        return true;
    }
    std::size_t brace = var.rfind('{');
    std::string_view inside = var.substr(brace + 1);
    std::size_t colon = inside.rfind(':');
    if (colon != std::string_view::npos) {
        value->assign(inside.substr(0, colon));
    } else if (space > brace) {
        value->assign(var.substr(brace + 1, space - brace - 1));
    } else {
        value->clear();
    }
    return true;
}

bool Evaluate(LineContext &ctx, std::string_view var, std::string *value) {
    if (ctx.job->szName[0] == '\0' || ctx.job->pHash == nullptr) { return false; }
    if (!ctx.accountFetched) {
        ctx.accountFetched = true;
        ctx.accountResult = TOVUPFRouterUserPassGet(ctx.gateway, ctx.desc, &ctx.user, &ctx.pass);
    }
    if (ctx.accountResult != 0) {
        PF_ERR("cannot get router user info");
        return false;
    }
    if (ctx.user != nullptr && *ctx.user != '\0' && tovu::EqualsNoCase(var, "${user}")) {
        value->assign(ctx.user);
        return true;
    }
    if (ctx.pass != nullptr && *ctx.pass != '\0' && tovu::EqualsNoCase(var, "${pass}")) {
        value->assign(ctx.pass);
        return true;
    }
    // Encoded variants for pages that take the account as a form value: the router must get the
    // text itself, whatever "&", "#", "%" or blank it holds.
    if (ctx.user != nullptr && *ctx.user != '\0' && tovu::EqualsNoCase(var, "${user_url}")) {
        *value = tovu::PercentEncode(ctx.user);
        return true;
    }
    if (ctx.pass != nullptr && *ctx.pass != '\0' && tovu::EqualsNoCase(var, "${pass_url}")) {
        *value = tovu::PercentEncode(ctx.pass);
        return true;
    }
    if (tovu::EqualsNoCase(var, "${pf_add_job_num}")) {
        *value = std::to_string(gRouterVar.nAddJobNum);
        return true;
    }
    Var named = MatchNamed(var, ctx.index);
    if (named != Var::kNone) { return NamedValue(ctx, named, value); }
    return IndexedValue(var, ctx.index, value);
}

// What a failed variable may show in the log. The text comes from the script, but in a batched
// script a later pass rescans what earlier passes filled in, so a password holding "${" could be
// read as a variable there: never log a text that starts inside the password.
std::string_view LoggableVariable(std::string_view var, const char *pass) {
    if (pass == nullptr || *pass == '\0') { return var; }
    std::string_view secret(pass);
    if (var.find(secret) != std::string_view::npos) { return "********"; }
    for (std::size_t at = secret.find("${"); at != std::string_view::npos; at = secret.find("${", at + 1)) {
        std::string_view tail = secret.substr(at);
        std::size_t same = 0;
        while (same < tail.size() && same < var.size() && tail[same] == var[same]) { ++same; }
        if (same > 2) { return "********"; }
    }
    return var;
}

void FillVariable(LineContext &ctx, std::string_view var, std::string *out) {
    std::string value;
    bool ok = var.size() <= kMaxVariable && Evaluate(ctx, var, &value);
    if (!ok) {
        // A variable longer than the limit could only be cut into an unclosed one, which would
        // swallow the rest of the line in the next pass: drop it instead.
        std::string text(LoggableVariable(var.substr(0, kMaxVariable), ctx.pass));
        PF_ERR("replace variable %s error", text.c_str());
        return;
    }
    out->append(value, 0, kMaxValue);
}

// The job tag of a variable ('${sport 3}' has 3), or -1 when it carries none.
long long TagOf(std::string_view var) {
    std::size_t space = var.rfind(' ');
    if (space == std::string_view::npos || var.size() < space + 3 || var.back() != '}') { return -1; }
    long long tag = 0;
    for (std::size_t i = space + 1; i + 1 < var.size(); ++i) {
        if (var[i] < '0' || var[i] > '9') { return -1; }
        tag = tag * 10 + (var[i] - '0');
        if (tag > 1LL << 40) { return -1; }
    }
    return tag;
}

}  // namespace

namespace tovu {

int FillLine(const char *szLine, char **pszResult, const HashNode *pJob, int nIndex, const HashNode *pGateway,
             const HashNode *pDesc, bool ownCopiesOnly) {
    if (szLine == nullptr || pszResult == nullptr || pJob == nullptr || pGateway == nullptr || pDesc == nullptr) {
        PF_ERR("BAD parameter");
        return -1;
    }
    if (*szLine == '\0') {
        PF_ERR("no script error");
        return -1;
    }
    LineContext ctx{pJob, nIndex, pGateway, pDesc, tovu::FindJobKind(pJob->szName), false, 0, nullptr, nullptr};
    std::string_view line(szLine);
    tovu::GuardVoid("push list failed", [&] {
        std::string out;
        out.reserve(line.size());
        std::size_t pos = 0;
        while (pos < line.size()) {
            std::size_t open = line.find("${", pos);
            if (open == std::string_view::npos) {
                out.append(line.substr(pos));
                break;
            }
            out.append(line.substr(pos, open - pos));
            int depth = 1;
            std::size_t end = open + 2;
            for (; end < line.size() && depth > 0; ++end) {
                if (line[end] == '{') {
                    ++depth;
                } else if (line[end] == '}') {
                    --depth;
                }
            }
            if (depth > 0) { break; }  // unclosed: the rest of the line goes with it
            std::string_view var = line.substr(open, end - open);
            if (ownCopiesOnly && TagOf(var) != nIndex) {
                out.append(var);  // another job's copy, or text that an earlier pass filled in
            } else {
                FillVariable(ctx, var, &out);
            }
            pos = end;
        }
        if (!out.empty()) {
            char *result = static_cast<char *>(std::malloc(out.size() + 1));
            if (result == nullptr) { throw std::bad_alloc(); }
            std::memcpy(result, out.c_str(), out.size() + 1);
            *pszResult = result;
        }
    });
    return 0;
}

}  // namespace tovu

extern "C" int TOVUPFCGIReplaceVarByUrl(const char *szLine, char **pszResult, const HashNode *pJob, int nIndex,
                                        const HashNode *pGateway, const HashNode *pDesc) noexcept {
    return tovu::FillLine(szLine, pszResult, pJob, nIndex, pGateway, pDesc, false);
}

namespace {

bool PutFixed(char *buffer, std::size_t size, std::size_t *used, std::string_view text) {
    if (text.size() > size - 1 - *used) { return false; }
    std::memcpy(buffer + *used, text.data(), text.size());
    *used += text.size();
    buffer[*used] = '\0';
    return true;
}

}  // namespace

extern "C" int CGIReplaceVarOneByCustomOp(const char *szLine, char *szBuffer, int nSize, const char *szPrefix) noexcept {
    if (szLine == nullptr || szBuffer == nullptr || nSize < 1 || szPrefix == nullptr || *szPrefix == '\0') {
        PF_ERR("BAD parameter");
        return -1;
    }
    const std::size_t size = static_cast<std::size_t>(nSize);
    std::memset(szBuffer, 0, size);
    if (pgCustomizeOpResult == nullptr) { return 0; }
    // A half-filled request must never be sent: any failure, running out of memory included,
    // leaves the buffer empty.
    const int rc = tovu::Guard(-1, "out of memory", [&]() -> int {
        std::string_view line(szLine);
        std::string_view prefix(szPrefix);
        std::size_t used = 0;
        std::size_t pos = 0;
        bool replaced = false;
        while (true) {
            std::size_t hit = line.find(prefix, pos);
            if (hit == std::string_view::npos) {
                if (!replaced || PutFixed(szBuffer, size, &used, line.substr(pos))) { return 0; }
                break;
            }
            std::size_t close = line.find('}', hit);
            if (close == std::string_view::npos) {
                PF_ERR("syntax error");
                std::memset(szBuffer, 0, size);
                return -1;
            }
            std::string reference(line.substr(hit, close - hit + 1));
            const char *result = TLIBCSzHashGetValue(pgCustomizeOpResult, reference.c_str());
            if (result == nullptr) {
                PF_ERR("failed to TLIBSzHashGetValue, key=%s, tovu_error=[%X]", reference.c_str() + 2,
                       static_cast<unsigned>(TLIBCErrGet()));
                std::memset(szBuffer, 0, size);
                return -1;
            }
            if (!PutFixed(szBuffer, size, &used, line.substr(pos, hit - pos)) || !PutFixed(szBuffer, size, &used, result)) {
                break;
            }
            replaced = true;
            pos = close + 1;
            if (pos == line.size()) { return 0; }
        }
        PF_ERR("filled line does not fit in %d bytes", nSize);
        std::memset(szBuffer, 0, size);
        return -1;
    });
    if (rc < 0) { std::memset(szBuffer, 0, size); }
    return rc;
}
