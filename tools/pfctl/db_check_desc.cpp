// pfctl db check: the router description's keys, where they are read and the values acted
// on, and the script sections the description's pages call for.
#include <algorithm>
#include <cctype>
#include <climits>

#include "db_check.h"
#include "routerdb/desc_keys.h"
#include "lib/internal/job_kinds.h"

namespace pfctl::check {

// Taken from the library's own constants, so the checker and the library cannot differ on the page
// names.
const char *const kPortPage = tovu::kPortPage;
const char *const kRangePage = tovu::kRangePage;

bool IsPfPage(const std::string &name) { return EqualNoCase(name, kPortPage) || EqualNoCase(name, kRangePage); }

// Any name the library's job table knows counts, and the lookup itself is left to the library.
bool IsPfJob(const std::string &job) { return tovu::FindJobKind(job.c_str()) != nullptr; }

// Returns whether at least one digit was found, but sets value and rest either way: "12 entries"
// gives true, 12 and "entries", while "abc" gives false, 0 and "abc".
bool ReadNumber(const std::string &text, int *value, std::string *rest) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) { ++i; }
    bool negative = i < text.size() && text[i] == '-';
    // At most one sign is skipped. A sign without digits still counts as no number, since digits
    // is marked after it.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) { ++i; }
    long long n = 0;
    std::size_t digits = i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Capping at INT_MAX + 1 on each step keeps long digit strings from overflowing, yet
        // leaves room for INT_MIN: "-2147483648" reaches the cap and is negated exactly, while
        // "99999999999" is clamped to INT_MAX afterwards.
        n = std::min<long long>(n * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    *value = i == digits ? 0 : static_cast<int>(std::clamp<long long>(negative ? -n : n, INT_MIN, INT_MAX));
    *rest = Trim(text.substr(i));
    return i > digits;
}

// The result of ReadNumber is ignored on purpose of the return value: a missing or non-numeric
// "max rule" gives 0, the same as a written 0.
int MaxRule(const Desc &desc, const std::string &page) {
    int n = 0;
    std::string rest;
    ReadNumber(desc.Value(page, "max rule"), &n, &rest);
    return n;
}

// Builds the flags from three keys, where a missing or unknown value adds nothing. "support port"
// multi with "support range" single gives PF_PORT_MULTI | PF_RANGE_SINGLE, and 0 means that the
// page declares no kind of rule.
unsigned PortType(const Desc &desc, const std::string &page) {
    unsigned type = 0;
    std::string port = Lower(desc.Value(page, "support port"));
    std::string range = Lower(desc.Value(page, "support range"));
    type |= port == "single" ? PF_PORT_SINGLE : port == "multi" ? PF_PORT_MULTI : 0;
    type |= range == "single" ? PF_RANGE_SINGLE : range == "multi" ? PF_RANGE_MULTI : 0;
    type |= Lower(desc.Value(page, "support mix port and range")) == "yes" ? PF_PORT_RANGE_MIX : 0;
    return type;
}

bool JobRuns(const Desc &desc, const std::string &job, std::string *why) {
    const tovu::JobKind *kind = tovu::FindJobKind(job.c_str());
    if (kind == nullptr) { return true; }
    std::string page = kind->page;
    if (kind->deletes) {
        std::string type = Lower(desc.Value(page, "delete type"));
        bool runs = type == "all" || (type == "one" && MaxRule(desc, page) > 0);
        if (!runs && why != nullptr) { *why = "[" + page + "] has no \"delete type\" all, nor one with a \"max rule\""; }
        return runs;
    }
    unsigned port = PortType(desc, kPortPage);
    unsigned range = PortType(desc, kRangePage);
    if (kind->portPage) {
        if (port == 0 && why != nullptr) { *why = "[PF port page] takes no port or range (\"support port\", \"support range\")"; }
        return port != 0;
    }
    // A job goes to the range page only when the port page cannot take it.
    for (unsigned t : {0x1u, 0x2u, 0x10u, 0x20u, 0x111u, 0x112u, 0x121u, 0x122u}) {
        if (tovu::Takes(range, t) && !tovu::Takes(port, t)) { return true; }
    }
    if (why != nullptr) {
        *why = range == 0 ? "[PF range page] takes no port or range (\"support port\", \"support range\")"
                          : "[PF port page] takes every job that [PF range page] would, and it is tried first";
    }
    return false;
}

std::size_t MethodPrefix(const Desc &desc, const std::string &line) {
    if (Lower(desc.Value("global", "method per request")) != "yes") { return 0; }
    for (const char *m : {"GET ", "POST "}) {
        if (StartsNoCase(line, m)) { return std::string(m).size(); }
    }
    return 0;
}

// The library's table, the apply road's keys among them.
struct KeyRule {
    std::string key;
    tovu::KeyPlace where;
    // Left empty when the library's table lists no fixed choices; the value is then not compared
    // with anything.
    std::vector<std::string> values;
    bool number = false;
};

// Converted from the library's table on the first call and kept for the whole run, so the returned
// reference and pointers to its rules stay valid.
const std::vector<KeyRule> &KeyRules() {
    static const std::vector<KeyRule> rules = [] {
        std::vector<KeyRule> r;
        for (const tovu::DescKey &k : tovu::kDescKeys) {
            KeyRule rule{k.key, k.place, {}, k.value == tovu::KeyValue::kNumber};
            // The choices end with a null pointer, and the list itself may be null; the loop stops
            // at either.
            for (const char *const *c = k.choices; c != nullptr && *c != nullptr; ++c) { rule.values.emplace_back(*c); }
            r.push_back(rule);
        }
        return r;
    }();
    return rules;
}

// The same keys as plain strings, the form in which Nearest takes its candidates.
const std::vector<std::string> &KnownKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto &rule : KeyRules()) { k.push_back(rule.key); }
        return k;
    }();
    return keys;
}

void CheckNumber(const Desc &desc, const Pair &p, Report *report) {
    int n = 0;
    std::string rest;
    // An empty value lands here too, since it holds no digits.
    if (!ReadNumber(p.value, &n, &rest)) {
        report->At(desc.Path(), p.line, Quote(p.key) + " is " + Quote(p.value) + ", not a number: the library reads 0");
    } else if (!rest.empty()) {
        report->At(desc.Path(), p.line, Quote(p.key) + " is " + Quote(p.value) + ": the library reads " + std::to_string(n) +
                                            " and ignores " + Quote(rest));
    }
}

// A section the library never reads, unless it is the first (whose name does not matter).
void CheckSectionName(const Desc &desc, const DescSection &s, Report *report) {
    // The comparison is by address, so s has to be a reference into desc.Sections(); a copy would
    // never be taken for the first section.
    if (&s == desc.First()) { return; }
    for (const std::string &known : KnownSections()) {
        if (EqualNoCase(s.name, known)) { return; }
    }
    // An empty result means no known name is close enough, and the message then lists what is read
    // instead of suggesting a name.
    std::string near = Nearest(s.name, KnownSections());
    report->At(desc.Path(), s.line, "[" + s.name + "] is never read" + (near.empty() ? std::string(": the library reads [global], [PF port page] and [PF range page] and the first section")
                                                                           : "; did you mean [" + near + "]?"));
}

void CheckDescriptionKeys(const Desc &desc, Report *report) {
    const DescSection *first = desc.First();
    for (const auto &s : desc.Sections()) {
        CheckSectionName(desc, s, report);
        for (const auto &p : s.pairs) {
            const KeyRule *rule = nullptr;
            for (const auto &r : KeyRules()) {
                if (EqualNoCase(p.key, r.key)) { rule = &r; }
            }
            if (rule == nullptr) {
                if (IsModuleText(p.key)) { continue; }  // a binding: see the script's checks
                std::string near = Nearest(p.key, KnownKeys());
                report->At(desc.Path(), p.line, "unknown key " + Quote(p.key) +
                                                    (near.empty() ? std::string(": nothing reads it") : "; did you mean " + Quote(near) + "?"));
                continue;
            }
            if (rule->where == tovu::KeyPlace::kPage && !IsPfPage(s.name)) {
                report->At(desc.Path(), p.line, Quote(p.key) + " is read only in [PF port page] and [PF range page], not in [" + s.name + "]");
            } else if (rule->where == tovu::KeyPlace::kGlobal && !EqualNoCase(s.name, "global")) {
                report->At(desc.Path(), p.line, Quote(p.key) + " is read only in [global], not in [" + s.name + "]");
            } else if (rule->where == tovu::KeyPlace::kPageOrGlobal && !IsPfPage(s.name) && !EqualNoCase(s.name, "global")) {
                report->At(desc.Path(), p.line, Quote(p.key) + " is read only in [global] and the PF pages, not in [" + s.name + "]");
            } else if (rule->where == tovu::KeyPlace::kFirst && &s != first) {
                report->At(desc.Path(), p.line, Quote(p.key) + " is read only from the first section of the file ([" + first->name + "])");
            }
            if (rule->number) { CheckNumber(desc, p, report); }
            if (EqualNoCase(p.key, "table entry")) {
                // The entry is filled like a request line: these two count on at every filling.
                for (const char *counted : {"${comment}", "${rule_id}"}) {
                    if (Lower(p.value).find(counted) != std::string::npos) {
                        report->At(desc.Path(), p.line, std::string(counted) + " in \"table entry\" takes the next number each time it "
                                                        "is filled, so the entry never matches the row the add made: leave it out");
                    }
                }
            }
            if (!rule->values.empty()) {
                bool known = false;
                std::string accepted;
                for (const std::string &v : rule->values) {
                    known = known || EqualNoCase(p.value, v);
                    accepted += std::string(accepted.empty() ? "" : " or ") + v;
                }
                if (!known) {
                    report->At(desc.Path(), p.line, Quote(p.key) + " is " + Quote(p.value) + "; the library acts only on " + accepted);
                }
            }
        }
    }
}

void CheckJobSections(const Desc &desc, const SectionFile &script, Report *report) {
    const DescSection *first = desc.First();
    if (first == nullptr) {
        report->At(desc.Path(), 0, "no section with a key: the library has nothing to go by");
        return;
    }
    for (const auto &p : first->pairs) {
        if (EqualNoCase(p.key, "router type") && EqualNoCase(p.value, "upnp")) { return; }  // not driven by its pages
    }
    auto has = [&script](const char *name) {
        return std::any_of(script.sections.begin(), script.sections.end(), [name](const Section &s) { return EqualNoCase(s.name, name); });
    };
    for (const char *job : {"login", "logout"}) {
        if (!has(job)) { report->At(script.path, 0, std::string("no [") + job + "] section: every run starts with the login and ends with the logout"); }
    }
    struct PageJobs {
        const char *page;
        const char *add;
        const char *remove;
    };
    bool anyPage = false;
    for (const PageJobs &pj : {PageJobs{kPortPage, "PF add port", "PF delete port"}, PageJobs{kRangePage, "PF add range", "PF delete range"}}) {
        if (PortType(desc, pj.page) != 0) {
            anyPage = true;
            if (!has(pj.add) && JobRuns(desc, pj.add)) {
                const Pair *declared = nullptr;
                for (const char *key : {"support port", "support range", "support mix port and range"}) {
                    if (declared == nullptr) { declared = desc.Get(pj.page, key); }
                }
                report->At(desc.Path(), declared->line, std::string("[") + pj.page + "] takes rules (" + Quote(declared->key) +
                                                            "), but router.tov has no [" + pj.add + "] section");
            }
        }
        const Pair *deleteType = desc.Get(pj.page, "delete type");
        if (deleteType == nullptr) { continue; }
        std::string type = Lower(deleteType->value);
        if (type != "one" && type != "all") { continue; }
        if (!has(pj.remove)) {
            report->At(desc.Path(), deleteType->line, std::string("[") + pj.page + "] deletes entries (\"delete type\"), but router.tov has no [" +
                                                          pj.remove + "] section: the old entries stay");
        }
        if (type == "one" && MaxRule(desc, pj.page) <= 0) {
            report->At(desc.Path(), deleteType->line, std::string("\"delete type\" one needs a \"max rule\" in [") + pj.page + "]: nothing is deleted");
        }
    }
    if (!anyPage) {
        report->At(desc.Path(), 0, "neither [PF port page] nor [PF range page] says what it takes (\"support port\", \"support range\"): no rule can be applied");
    }
}

}  // namespace pfctl::check
