// Counters in operation scripts: a parameter written once with '${numSTART-END}' becomes one
// copy per rule entry, each copy's variables tagged with the number of the job it is for; copies
// of jobs that do not exist are given their defaults afterwards.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"

namespace {

// Page limits ("max rule") are read once per process: the first description that names one
// sets it for good.
int gPortLimit = 0;
int gRangeLimit = 0;

constexpr std::size_t kMaxStart = 15;
// No router page takes anywhere near this many entries in one request; a larger count is a
// broken script, refused before it can eat memory.
constexpr long long kMaxCopies = 65536;
constexpr long long kSaturate = 1LL << 61;

struct Start {
    int base;
    std::string_view digits;  // the start without its base prefix
    long long value;
    bool letters;
};

int DigitIn(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    }
    return d < base ? d : -1;
}

// Leading digits of text in base; *used tells how many characters they took.
long long ReadNumber(std::string_view text, int base, std::size_t *used) {
    long long value = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        int d = DigitIn(text[i], base);
        if (d < 0) { break; }
        // Saturate before the step that would pass the limit: a long digit run must not overflow.
        value = value > (kSaturate - d) / base ? kSaturate : value * base + d;
    }
    *used = i;
    return value;
}

int ReadLimit(const HashNode *desc, const char *page) {
    const char *text = TOVUPFConfGetValueByKey(desc, page, tovu::Key("max rule"));
    int limit = 0;
    if (text != nullptr && !tovu::ParseLeadingInt(text, &limit)) { limit = 0; }
    return limit;
}

// Letters compared position by position as base-26 digits, as far as both texts go.
long long LetterDistance(std::string_view from, std::string_view to) {
    long long d = 0;
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
        d = d * 26 + (static_cast<unsigned char>(to[i]) - static_cast<unsigned char>(from[i]));
        if (d > kMaxCopies * 26) { d = kMaxCopies * 26; }
        if (d < -kMaxCopies * 26) { d = -kMaxCopies * 26; }
    }
    return d;
}

// Number of copies the end asks for; false (logged where the cause is worth a message) when
// the parameter is to be left out.
bool CountCopies(const HashNode *job, int index, const Start &start, std::string_view end, int count,
                 long long *copies) {
    long long n = 0;
    if (tovu::StartsWithNoCase(end, "last")) {
        n = count;
    } else if (tovu::StartsWithNoCase(end, "max")) {
        const tovu::JobKind *kind = tovu::FindJobKind(job->szName);
        if (kind == nullptr) {
            PF_ERR("cannot get max rule number");
            return false;
        }
        n = kind->portPage ? gPortLimit : gRangeLimit;
    } else if (tovu::StartsWithNoCase(end, "curr")) {
        n = index;
    } else {
        std::string_view number = end;
        if (start.base == 16 && tovu::StartsWithNoCase(number, "0x")) { number.remove_prefix(2); }
        std::size_t used = 0;
        long long last = ReadNumber(number, start.base, &used);
        if (last != 0 && used == number.size()) {
            n = last - start.value + 1;
        } else if (last != 0) {
            PF_ERR("Bad format");
            n = last;
        } else {
            n = LetterDistance(start.digits, end) + 1;
        }
    }
    if (n < 0 || n > kMaxCopies) {
        PF_ERR("cannot evaluate num number");
        return false;
    }
    *copies = n;
    return n > 0;
}

// Value of copy k: numbers keep the start's base and width, letters count in base 26 with the
// last letter as the units place.
std::string CopyValue(const Start &start, long long k) {
    if (!start.letters) {
        const char *format = start.base == 16 ? "%0*llX" : start.base == 8 ? "%0*llo" : "%0*lld";
        char text[kMaxStart + 1];
        std::snprintf(text, sizeof text, format, static_cast<int>(start.digits.size()), start.value + k);
        return text;
    }
    std::string letters(start.digits);
    const int last = std::isupper(static_cast<unsigned char>(letters[0])) ? 'Z' : 'z';
    int carry = 0;
    for (std::size_t i = letters.size(); i-- > 0;) {
        int add = static_cast<int>(k % 26) + carry;
        k /= 26;
        int c = static_cast<unsigned char>(letters[i]);
        int next = c + add;
        carry = 0;
        // Only a letter that runs past the alphabet wraps; anything else is left as counted,
        // but never beyond one byte.
        if ((c <= last && next > last) || next > UCHAR_MAX) {
            next -= 26;
            carry = 1;
        }
        letters[i] = static_cast<char>(next);
    }
    return letters;
}

// Where the counter "${numSTART-END}" stands in a parameter.
struct Counter {
    std::size_t open = 0;   // at "${num"
    std::size_t close = 0;  // at its "}"
    std::string_view start;
    std::string_view end;
};

// False when the parameter has no counter to expand (it is then taken as it is).
bool FindCounter(std::string_view param, Counter *counter) {
    std::size_t open = param.find("${num");
    std::size_t close = open == std::string_view::npos ? open : param.find('}', open);
    if (close == std::string_view::npos) { return false; }
    std::string_view inside = param.substr(open + 5, close - open - 5);
    std::size_t dash = inside.find('-');
    if (dash == std::string_view::npos) {
        PF_ERR("pattern not match");
        return false;
    }
    *counter = {open, close, inside.substr(0, dash), inside.substr(dash + 1)};
    return true;
}

// The counter's start: its base from the prefix, its value, or letters. False (logged) when
// it cannot be counted from.
bool ReadStart(std::string_view text, int index, std::string_view param, Start *start) {
    bool blank = false;
    for (char c : text) { blank = blank || std::isspace(static_cast<unsigned char>(c)); }
    if (text.empty() || text.size() > kMaxStart || blank) {
        PF_ERR("Bad format");
        return false;
    }
    *start = Start{10, text, 0, false};
    if (tovu::StartsWithNoCase(text, "0x")) {
        start->base = 16;
        start->digits.remove_prefix(2);
    } else if (tovu::StartsWithNoCase(text, "oct")) {
        start->base = 8;
        start->digits.remove_prefix(3);
    }
    if (start->digits.empty() || index < 1 || param.size() > INT_MAX / 2) {
        PF_ERR("Bad parameter");
        return false;
    }
    std::size_t used = 0;
    start->value = ReadNumber(start->digits, start->base, &used);
    start->letters = start->value == 0 && used < start->digits.size();
    return true;
}

// The job tag goes before the parameter's last "}" when its value holds a variable; npos for
// no tag.
std::size_t TagPlace(std::string_view param) {
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) { return std::string_view::npos; }
    std::size_t var = param.find("${", eq + 1);
    if (var == std::string_view::npos || param.find('}', var + 2) == std::string_view::npos) {
        return std::string_view::npos;
    }
    return param.rfind('}');
}

// Appends the copies to *expansion, joined by "&"; 1 when any was appended, else 0. A copy
// without memory is skipped; a copy that cannot be counted or filled ends the copies.
int AppendCopies(std::string_view param, const Counter &counter, const Start &start, long long copies,
                 std::string *expansion) {
    const std::size_t tagAt = TagPlace(param);
    const std::string counterText(param.substr(counter.open, counter.close - counter.open + 1));
    const int size = TOVUPFCountAlignmentSize(static_cast<int>(param.size()) + 16);
    bool appended = false;
    for (long long k = 0; k < copies; ++k) {
        tovu::CharsHolder copy(static_cast<char *>(std::malloc(static_cast<std::size_t>(size))));
        if (!copy) {
            PF_ERR("malloc failed");
            continue;
        }
        std::string tag = tagAt == std::string_view::npos ? std::string() : std::string(" ").append(std::to_string(k + 1));
        std::size_t head = tagAt == std::string_view::npos ? param.size() : tagAt;
        char *p = copy.get();
        std::memcpy(p, param.data(), head);
        std::memcpy(p + head, tag.data(), tag.size());
        std::memcpy(p + head + tag.size(), param.data() + head, param.size() - head);
        p[param.size() + tag.size()] = '\0';

        std::string value = CopyValue(start, k);
        if (value.empty()) {
            PF_ERR("count num end failed");
            break;
        }
        if (TLIBCStrReplace(p, counterText.c_str(), value.c_str(), 0, size) != 1) {
            PF_ERR("replace string failed");
            break;
        }
        if (appended) { expansion->push_back('&'); }
        expansion->append(p);
        appended = true;
    }
    return appended ? 1 : 0;
}

int ExpandParameter(const HashNode *job, int index, const HashNode *desc, std::string_view param,
                    std::string *expansion, int count) {
    Counter counter;
    if (!FindCounter(param, &counter)) {
        expansion->assign(param);
        return 1;
    }
    Start start;
    if (!ReadStart(counter.start, index, param, &start)) { return -1; }

    if (gPortLimit == 0) { gPortLimit = ReadLimit(desc, tovu::kPortPage); }
    if (gRangeLimit == 0) { gRangeLimit = ReadLimit(desc, tovu::kRangePage); }

    long long copies = 0;
    if (!CountCopies(job, index, start, counter.end, count, &copies)) { return -1; }
    return AppendCopies(param, counter, start, copies, expansion);
}

}  // namespace

namespace tovu {

static int HandleNumPrefix(const HashNode *job, int index, const HashNode *desc, const char *parameter,
                    std::string *expansion, int count) {
    if (expansion != nullptr) { expansion->clear(); }
    if (job == nullptr || desc == nullptr || parameter == nullptr || expansion == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    const int result = tovu::Guard(-1, "malloc failed",
                                   [&] { return ExpandParameter(job, index, desc, parameter, expansion, count); });
    if (result <= 0) { expansion->clear(); }
    return result;
}

}  // namespace tovu

namespace {

enum class Expand { kDone, kStop, kKeepSoFar };

Expand ExpandLines(const SzList *lines, PSZLIST *expanded, const HashNode *job, int index, const HashNode *desc,
                   int count) {
    for (int i = 0; i < lines->nItem; ++i) {
        const char *text = TLIBCSzListGet(lines, i);
        if (text == nullptr || *text == '\0' || *text == '#') { continue; }
        std::string_view line(text);
        std::size_t query = line.find('?');
        if (line.find("${num") == std::string_view::npos || query == std::string_view::npos) {
            if (TLIBCSzListPush(expanded, text) < 0) {
                if (line.find("${num") == std::string_view::npos) {
                    PF_ERR("expand list failed");
                } else {
                    PF_ERR("expand script failed");
                }
                return Expand::kStop;
            }
            continue;
        }
        if (query == 0) {
            PF_ERR("add to list failed");
            return Expand::kStop;
        }
        std::string rebuilt(line.substr(0, query + 1));
        std::string expansion;
        bool first = true;
        long long params = 0;  // parameters of the rebuilt line so far
        std::size_t pos = query + 1;
        while (pos < line.size()) {
            std::size_t amp = line.find('&', pos);
            if (amp == std::string_view::npos) { amp = line.size(); }
            std::string_view param = line.substr(pos, amp - pos);
            pos = amp + 1;
            if (param.empty()) { continue; }
            if (param.find("${num") != std::string_view::npos) {
                std::string one(param);
                if (tovu::HandleNumPrefix(job, index, desc, one.c_str(), &expansion, count) <= 0) {
                    PF_ERR("cannot Handle Num Prefix, skip");
                    continue;
                }
                // Copies that still hold a counter (a second one in the parameter, or one that a
                // copy's value completed) are expanded again with the next job; a line keeps
                // within what any page takes, so that cannot multiply without bound.
                long long copies = 1 + std::count(expansion.begin(), expansion.end(), '&');
                if (params + copies > kMaxCopies) {
                    PF_ERR("cannot evaluate num number");
                    PF_ERR("cannot Handle Num Prefix, skip");
                    continue;
                }
                params += copies - 1;
                param = expansion;
            }
            if (!first) { rebuilt.push_back('&'); }
            rebuilt.append(param);
            ++params;
            first = false;
        }
        if (TLIBCSzListPush(expanded, rebuilt.c_str()) < 0) {
            PF_ERR("expand list failed");
            return Expand::kKeepSoFar;
        }
    }
    return Expand::kDone;
}

}  // namespace

extern "C" void TOVUPFExpandScript(PSZLIST *ppScript, const HashNode *pJob, int nIndex, const HashNode *pDesc) noexcept {
    if (ppScript == nullptr || pJob == nullptr || pDesc == nullptr || nIndex < 1) {
        PF_ERR("Bad parameter");
        return;
    }
    if (*ppScript == nullptr) {
        PF_ERR("Bad parameter, pScript is NULL");
        return;
    }
    // Counting walks the rest of the job list. Only counters need it, and a section has none
    // left once expanded, so the runner's later jobs would otherwise pay for a walk each: a
    // quadratic run over a long list.
    bool counters = false;
    bool asExpanded = true;  // no counter, comment or empty line: the expansion would be a copy
    for (int i = 0; i < (*ppScript)->nItem && !counters; ++i) {
        const char *text = TLIBCSzListGet(*ppScript, i);
        counters = text != nullptr && std::strstr(text, "${num") != nullptr;
        asExpanded = asExpanded && text != nullptr && *text != '\0' && *text != '#';
    }
    if (!counters && asExpanded && (*ppScript)->nItem > 0) { return; }
    tovu::ListHolder expanded(tovu::NewList(1024));
    if (!expanded) {
        PF_ERR("out of memeory");
        return;
    }
    const int count = counters ? TOVUPFCountNodeNumber(pJob, nullptr) : 0;
    Expand outcome = Expand::kStop;
    const bool done = tovu::Guard(false, "out of memeory", [&] {
        outcome = ExpandLines(*ppScript, expanded.addr(), pJob, nIndex, pDesc, count);
        return true;
    });
    if (!done) { return; }
    if (outcome == Expand::kStop || !expanded || expanded->nItem < 1) { return; }
    TLIBCSzListFree(*ppScript);
    *ppScript = expanded.release();
}

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads "${WORD N" as sscanf's "${%s %d" would: WORD without white space, then white space,
// then a decimal number.
bool ReadTaggedVariable(std::string_view text, std::string_view *word, long long *number) {
    if (text.substr(0, 2) != "${") { return false; }
    std::size_t i = 2;
    while (i < text.size() && IsBlank(text[i])) { ++i; }
    const std::size_t begin = i;
    while (i < text.size() && !IsBlank(text[i])) { ++i; }
    if (i == begin) { return false; }
    *word = text.substr(begin, i - begin);
    int n = 0;
    if (!tovu::ParseLeadingInt(text.substr(i), &n)) { return false; }
    *number = n;
    return true;
}

// Jobs from the current one to the end of the list, counted only when a piece needs them (see
// TOVUPFExpandScript).
class JobsLeft {
public:
    explicit JobsLeft(const HashNode *job) : job_(job) {}
    int get() {
        if (count_ < 0) { count_ = TOVUPFCountNodeNumber(job_, nullptr); }
        return count_;
    }

private:
    const HashNode *job_;
    int count_ = -1;
};

// A piece whose variable belongs to a job beyond the list: its default, filled for this job
// when it holds a variable itself, or nothing.
void PrunePiece(std::string_view piece, JobsLeft &count, const HashNode *job, int index, const HashNode *gateway,
                const HashNode *desc, std::string *out) {
    std::size_t open = piece.find("${");
    std::size_t close = piece.rfind('}');
    std::string_view word;
    long long number = 0;
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2 ||
        !ReadTaggedVariable(piece.substr(open, close - open), &word, &number) || number <= count.get()) {
        out->append(piece);
        return;
    }
    out->append(piece.substr(0, open));
    std::size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon + 1 == word.size()) { return; }
    std::string fallback(word.substr(colon + 1));
    char *filled = nullptr;
    if (fallback.find('$') != std::string::npos &&
        TOVUPFCGIReplaceVarByUrl(fallback.c_str(), &filled, job, index, gateway, desc) == 0 && filled != nullptr) {
        tovu::CharsHolder holder(filled);
        out->append(filled);
    } else {
        out->append(fallback);
    }
    out->append(piece.substr(close + 1));
}

}  // namespace

extern "C" void TOVUPFRemoveReduant(PSZLIST *ppScript, const HashNode *pJob, int nIndex, const HashNode *pGateway,
                                    const HashNode *pDesc) noexcept {
    if (ppScript == nullptr || *ppScript == nullptr || pJob == nullptr || pGateway == nullptr || pDesc == nullptr ||
        nIndex < 1) {
        PF_ERR("Bad parameter");
        return;
    }
    JobsLeft count(pJob);
    for (int i = 0; i < (*ppScript)->nItem; ++i) {
        const char *text = TLIBCSzListGet(*ppScript, i);
        if (text == nullptr || *text == '\0') { continue; }
        std::string_view line(text);
        std::size_t query = line.find('?');
        if (query == std::string_view::npos) { continue; }
        if (query == 0) {
            PF_ERR("append param error");
            return;
        }
        std::string rebuilt;
        const bool done = tovu::Guard(false, "append param error", [&] {
            rebuilt.assign(line.substr(0, query));
            bool first = true;
            std::size_t pos = query;
            while (pos < line.size()) {
                std::size_t amp = line.find('&', pos);
                if (amp == std::string_view::npos) { amp = line.size(); }
                std::string_view piece = line.substr(pos, amp - pos);
                pos = amp + 1;
                if (piece.empty()) { continue; }
                if (!first) { rebuilt.push_back('&'); }
                first = false;
                PrunePiece(piece, count, pJob, nIndex, pGateway, pDesc, &rebuilt);
            }
            return true;
        });
        if (!done) { return; }
        if (rebuilt == line) { continue; }
        if (TLIBCSzListRemove(*ppScript, i) == 0) { continue; }
        if (TLIBCSzListInsert(ppScript, i, rebuilt.c_str()) < 0) {
            PF_ERR("update list failed");
            return;
        }
    }
}
