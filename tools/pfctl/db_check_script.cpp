// pfctl db check: the lines of an operation script, its counters, variables, module lines and
// flow lines, and the description's bindings of its module lines.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "db_check.h"
#include "lib/internal/job_kinds.h"

namespace pfctl::check {

namespace {

// An empty text is not a number here, so a blank with nothing after it does not pass for a job
// tag. The cast is needed because isdigit is undefined for negative char values.
bool AllDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A variable as the filling sees it: "${" to the "}" that closes it, braces counted.
struct Var {
    // Index of the "$" in the line.
    std::size_t begin = 0;
    std::size_t end = 0;  // index of the closing "}", or the line's length when open
    bool closed = false;
    std::string text;
};

// Returns the outermost variables from left to right. In "a=${x ${y}}" the depth goes 1, 2, 1, 0,
// so the result is the single variable "${x ${y}}" and the inner one is not listed separately.
std::vector<Var> Variables(const std::string &line) {
    std::vector<Var> vars;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != '$' || line[i + 1] != '{') { continue; }
        Var v;
        v.begin = i;
        int depth = 0;
        std::size_t j = i + 1;
        for (; j < line.size(); ++j) {
            if (line[j] == '{') { ++depth; }
            if (line[j] == '}' && --depth == 0) { break; }
        }
        v.closed = j < line.size();
        v.end = v.closed ? j : line.size();
        v.text = line.substr(i, v.closed ? j - i + 1 : std::string::npos);
        vars.push_back(v);
        // The search resumes behind the closing brace. For an open variable the end is the line's
        // length, which also ends the loop, so an open variable is the last in the list.
        i = v.end;
    }
    return vars;
}

// The name a variable is matched by: its default (":..." up to a blank) and its job tag dropped.
std::string VarName(const std::string &text) {
    // Needs a closed variable: the three characters taken off are "${" and "}". For "${rport:80
    // 2}" the inner text is "rport:80 2"; dropping the default leaves "rport 2", and dropping the
    // tag leaves "rport". The default has to go first, since it ends at the blank in front of the
    // tag.
    std::string inner = text.substr(2, text.size() - 3);
    if (auto colon = inner.find(':'); colon != std::string::npos) {
        auto blank = inner.find(' ', colon);
        inner.erase(colon, blank == std::string::npos ? std::string::npos : blank - colon);
    }
    if (auto blank = inner.rfind(' '); blank != std::string::npos && AllDigits(inner.substr(blank + 1))) {
        inner.erase(blank);
    }
    return Lower(inner);
}

// Written with a job tag: a blank and a number before the "}".
bool HasTag(const std::string &text) {
    // The length leaves out the final "}": in "${user 3}" the blank is at 6 of 9 characters, so
    // one character, "3", is tested.
    auto blank = text.rfind(' ');
    return blank != std::string::npos && AllDigits(text.substr(blank + 1, text.size() - blank - 2));
}

// The filling passes a variable through untouched for every job only when the number after its
// last blank (0 when there is none) is 0: job indexes start at 1.
bool PassesEveryJob(const std::string &text) {
    auto blank = text.rfind(' ');
    if (blank == std::string::npos) { return false; }
    // atoi stops at the "}", and gives 0 for text that does not start with a number, so "${a 0}"
    // and "${a b}" both pass while "${a 2}" does not.
    return std::atoi(text.c_str() + blank + 1) == 0;
}

bool IsKnownVariable(const std::string &name) {
    const auto &names = KnownVariables();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Expects the lower-case name from VarName. The prefixes take in the whole port families, such as
// "sport_num" and "rport_end".
bool IsRuleVariable(const std::string &name) {
    return name == "proto" || name.rfind("sport", 0) == 0 || name.rfind("rport", 0) == 0;
}

class ScriptCheck {
public:
    ScriptCheck(const Desc &desc, const SectionFile &script, Report *report)
        : desc_(desc), script_(script), report_(report) {
        // Collected from all sections before any line is checked, so a reference may stand above
        // the module line that produces its result, or in another section.
        for (const auto &s : script.sections) {
            for (const auto &l : s.body) {
                if (IsModuleText(l.text)) { produced_.insert(Lower(l.text)); }
            }
        }
    }

    void Run() {
        for (const Line &l : script_.outside) {
            if (!Trim(l.text).empty() && l.text[0] != '#') { At(l.number, "line outside any section: never run"); }
        }
        std::set<std::string> seen;
        for (const auto &s : script_.sections) {
            if (!seen.insert(Lower(s.name)).second) {
                At(s.line, "[" + s.name + "] again: only the first section of a name is run");
                continue;
            }
            // Callers may run sections of their own names; a near miss of a job's name is a slip.
            bool known = std::any_of(KnownJobs().begin(), KnownJobs().end(), [&s](const std::string &j) { return EqualNoCase(j, s.name); });
            if (std::string near = Nearest(s.name, KnownJobs()); !known && !near.empty()) {
                At(s.line, "[" + s.name + "] is no job's section; did you mean [" + near + "]?");
            }
            std::string why;
            if (!JobRuns(desc_, s.name, &why)) {
                // A "delete type" the library cannot act on is reported at its own line already.
                const tovu::JobKind *kind = tovu::FindJobKind(s.name.c_str());
                if (!kind->deletes || desc_.Get(kind->page, "delete type") == nullptr) {
                    At(s.line, "[" + s.name + "] never runs: " + why + "; its lines are not checked");
                }
                continue;
            }
            for (const Line &l : s.body) { CheckLine(s, l); }
        }
        CheckBindings();
    }

private:
    void At(int line, const std::string &text) { report_->At(script_.path, line, text); }

    void CheckLine(const Section &s, const Line &l) {
        const std::string &text = l.text;
        if (text.empty() || text[0] == '#') { return; }
        if (text.back() == '\r' && !reportedCr_) {
            At(l.number, "line ends in a carriage return, which becomes part of the request (and so may others)");
            reportedCr_ = true;
        }
        if (IsModuleText(text)) {
            CheckModuleLine(s, l);
            return;
        }
        if (StartsNoCase(text, "tovu_if_greater_than")) { CheckFlow(l, 3, "tovu_if_greater_than(a, b, lines)"); }
        if (StartsNoCase(text, "tovu_sleep")) { CheckFlow(l, 1, "tovu_sleep(seconds)"); }
        if (!StartsNoCase(text, "tovu_if_greater_than") && !StartsNoCase(text, "tovu_sleep")) { CheckAddress(l); }
        std::set<std::size_t> tagged = CheckCounters(s, l);
        for (const Var &v : Variables(text)) { CheckVariable(s, l, v, tagged.count(v.end) > 0, false); }
    }

    // curl refuses an address with a raw blank; a method ahead of it counts only where the model
    // says so.
    void CheckAddress(const Line &l) {
        std::size_t prefix = MethodPrefix(desc_, l.text);
        std::string address = l.text.substr(prefix);
        // Blanks inside a variable (a job tag, a module result's token) are not the address's.
        for (const Var &v : Variables(address)) {
            if (v.closed) { std::fill(address.begin() + static_cast<long>(v.begin), address.begin() + static_cast<long>(v.end) + 1, 'x'); }
        }
        if (address.find_first_of(" \t") == std::string::npos) { return; }
        bool method = prefix == 0 && (StartsNoCase(l.text, "GET ") || StartsNoCase(l.text, "POST "));
        At(l.number, method ? "the line begins with a method, but [global] does not say \"method per request=yes\": it is sent "
                              "as part of the address, which curl refuses"
                            : "raw blank in the request line: curl refuses such an address; write %20");
    }

    void CheckFlow(const Line &l, int needed, const char *form) {
        char slots[4][1024] = {};
        int n = TOVUPFGetFunctionParam(l.text.c_str(), slots, 4);
        int given = 0;
        // Blank parameters are not counted as given: with three needed, a line with three slots of
        // which one is blank gives 2 and is reported. The bound of 4 keeps the loop inside slots
        // whatever count comes back.
        for (int i = 0; i < n && i < 4; ++i) { given += Trim(slots[i]).empty() ? 0 : 1; }
        if (n < needed || given < needed) {
            At(l.number, "flow line needs the form " + std::string(form) + "; as written it does nothing");
        }
    }

    void CheckModuleLine(const Section &s, const Line &l) {
        std::vector<Var> vars = Variables(l.text);
        // Judged by the first variable of the line. A missing tag does not end the check, so the
        // same line can also be reported for its binding.
        if (!vars.empty() && vars.front().closed && !PassesEveryJob(vars.front().text)) {
            At(l.number, "module line " + vars.front().text + " needs a job tag of 0 (as in \"${tovu_custom_x 0}\"), or "
                         "filling the line drops it");
        }
        const char *page = TOVUPFGetDescPageByUrl(s.name.c_str());
        if (page == nullptr) {
            At(l.number, "module line in [" + s.name + "], a section without a description page: it is passed over");
            return;
        }
        // Looked up with the line as written, blanks included, while the search for a hint below
        // uses the trimmed text.
        if (desc_.Get(page, l.text) != nullptr) { return; }
        std::string hint;
        if (l.text != Trim(l.text)) { hint = " (the line has blanks around it; the description's keys have none)"; }
        // The blanks are the nearer cause, so a binding in another section is mentioned only when
        // the line has none around it.
        if (const DescSection *elsewhere = desc_.Holding(Trim(l.text)); elsewhere != nullptr && hint.empty()) {
            hint = "; it is bound in [" + elsewhere->name + "], but a [" + s.name + "] job looks in [" + page + "]";
        }
        At(l.number, "module line " + Trim(l.text) + " has no binding in [" + page + "] of router.des" + hint);
    }

    // A reference to a module result: something must produce it, and a custom one must pass the
    // filling untouched to be replaced later.
    void CheckReference(const std::string &path, int line, const Var &v, bool inBinding) {
        bool custom = StartsNoCase(v.text, "${tovu_custom");
        if (inBinding && !custom) {
            report_->At(path, line, v.text + ": a binding's ${tovu_macro references are never replaced; use ${tovu_custom");
            return;
        }
        if (custom && !PassesEveryJob(v.text)) {
            report_->At(path, line, v.text + " needs a job tag of 0 (as in \"${tovu_custom_x 0}\"), or filling the line drops it");
            return;
        }
        // Both sides are in lower case, but the whole text has to agree, tag included:
        // "${tovu_custom_x 0}" is not produced by a line that reads "${tovu_custom_x 00}".
        if (produced_.count(Lower(v.text)) == 0) {
            report_->At(path, line, "no module line of router.tov produces " + v.text);
        }
    }

    void CheckVariable(const Section &s, const Line &l, const Var &v, bool taggedByCounter, bool inBinding) {
        const std::string &path = inBinding ? desc_.Path() : script_.path;
        if (!v.closed) {
            report_->At(path, l.number, "variable " + v.text + " is not closed: the rest of the line is dropped");
            return;
        }
        if (v.text.rfind("${num", 0) == 0 && !inBinding) { return; }  // counters: see CheckCounters
        if (IsModuleText(v.text)) {
            CheckReference(path, l.number, v, inBinding);
            return;
        }
        std::string name = VarName(v.text);
        if (!IsKnownVariable(name)) {
            if (!HasTag(v.text) && !taggedByCounter) {
                report_->At(path, l.number, "unknown variable " + v.text + ": it is left out of the line");
            }
            return;
        }
        if (inBinding) { return; }
        // What a job of a known kind carries; callers' own sections may carry anything.
        bool known = IsPfJob(s.name) || EqualNoCase(s.name, "login") || EqualNoCase(s.name, "logout");
        bool addJob = EqualNoCase(s.name, "PF add port") || EqualNoCase(s.name, "PF add range");
        if (known && IsRuleVariable(name) && !addJob) {
            At(l.number, v.text + " has no value in a [" + s.name + "] job, which carries no rule");
        }
        const tovu::JobKind *kind = tovu::FindJobKind(s.name.c_str());
        if (known && (name == "entry_id" || name == "entry_name") && (kind == nullptr || !kind->oneEntry)) {
            At(l.number, v.text + " has no value in a [" + s.name + "] job: only the removal of one entry names one");
        }
        if (known && name == "rule_id") {
            const char *page = TOVUPFGetDescPageByUrl(s.name.c_str());
            if (!IsPfJob(s.name)) {
                At(l.number, "${rule_id} has no value in a [" + s.name + "] job");
            } else if (desc_.Value(page, "rule id start").empty()) {
                At(l.number, "${rule_id} has no value: [" + std::string(page) + "] has no \"rule id start\"");
            }
        }
    }

    // Checks the counters of a line; returns the positions of the "}" that their job tags go in front of.
    std::set<std::size_t> CheckCounters(const Section &s, const Line &l) {
        std::set<std::size_t> tagged;
        const std::string &text = l.text;
        std::size_t query = text.find('?');
        std::size_t first = text.find("${num");
        if (first == std::string::npos) { return tagged; }
        if (query == std::string::npos || first < query) {
            At(l.number, "counter outside the query (after \"?\") is never expanded");
            // When a "?" does follow, the check goes on, since the parameters after it may hold
            // counters of their own.
            if (query == std::string::npos) { return tagged; }
        }
        std::size_t start = query + 1;
        // The start may equal the size when the line ends in "?" or "&". The last parameter is
        // then empty, holds no counter, and the loop ends.
        while (start <= text.size()) {
            std::size_t amp = text.find('&', start);
            std::size_t stop = amp == std::string::npos ? text.size() : amp;
            std::string param = text.substr(start, stop - start);
            if (std::size_t c = param.find("${num"); c != std::string::npos) {
                CheckCounter(s, l, param, c);
                // The copies' job tag goes in front of the parameter's last "}" when its value
                // holds a variable.
                std::size_t eq = param.find('=');
                std::size_t var = eq == std::string::npos ? eq : param.find("${", eq + 1);
                std::size_t last = param.rfind('}');
                // The position in the parameter is turned into one in the line. In
                // "/a?p${num1-3}=${rport}" the parameter starts at 3 and its last brace is at 18,
                // so 21 is stored, which is the end Variables gives for "${rport}".
                if (var != std::string::npos && last != std::string::npos && last > var) { tagged.insert(start + last); }
            }
            if (amp == std::string::npos) { break; }
            start = amp + 1;
        }
        return tagged;
    }

    // One counter "${numSTART-END}" at c in a query parameter.
    void CheckCounter(const Section &s, const Line &l, const std::string &param, std::size_t c) {
        // Returned where the counter cannot be judged further, and called plainly where the check
        // can go on, so one counter may get more than one report.
        auto bad = [&](const std::string &why) { At(l.number, "counter in " + Quote(param) + ": " + why); };
        std::size_t close = param.find('}', c);
        if (close == std::string::npos) { return bad("no closing \"}\""); }
        if (param.find("${num", close) != std::string::npos) { bad("only the first counter of a parameter is expanded"); }
        // Five characters, "${num", are skipped. For "${num1-20}" at 0 the brace is at 9, so four
        // characters remain: "1-20".
        std::string body = param.substr(c + 5, close - c - 5);
        std::size_t dash = body.find('-');
        if (dash == std::string::npos) { return bad("no \"-\" between start and end: it stays as written"); }
        std::string start = body.substr(0, dash);
        std::string end = body.substr(dash + 1);
        if (start.empty()) { return bad("empty start"); }
        if (start.size() > 15 || std::any_of(start.begin(), start.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); })) {
            return bad("start " + Quote(start) + " is longer than 15 characters or holds blanks");
        }
        // The prefix picks the base: "0x1F" gives "1F" in base 16 and "oct17" gives "17" in base
        // 8. A plain "017" stays decimal.
        int base = 10;
        std::string digits = start;
        if (StartsNoCase(start, "0x")) {
            base = 16;
            digits = start.substr(2);
        } else if (StartsNoCase(start, "oct")) {
            base = 8;
            digits = start.substr(3);
        }
        // The 99 is above every base, so other characters fail. An "a" is worth 10, which passes
        // in base 16 but not in base 10 or 8.
        auto isDigit = [base](char ch) {
            int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                    : std::isxdigit(static_cast<unsigned char>(ch)) ? std::tolower(ch) - 'a' + 10 : 99;
            return d < base;
        };
        // At most one of these two holds. In base 10 "12" is numeric and "ab" is letters, while
        // "a1" is neither and is reported below.
        bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit);
        bool letters = base == 10 && !digits.empty() &&
                       std::all_of(digits.begin(), digits.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
        if (digits.empty()) { return bad("start " + Quote(start) + " has no digits after its prefix"); }
        if (!numeric && !letters) { return bad("start " + Quote(start) + " is neither a number in its base nor letters"); }
        if (end.empty()) { return bad("empty end"); }
        if (end.size() > 14) { return bad("end " + Quote(end) + " is longer than 14 characters"); }

        std::string lowEnd = Lower(end);
        // Compared by its beginning, so text after "max" does not matter here; the same goes for
        // "last" and "curr".
        if (lowEnd.rfind("max", 0) == 0) {
            if (!IsPfJob(s.name)) { return bad("\"max\" is known only in the four PF jobs, not in [" + s.name + "]"); }
            const char *page = TOVUPFGetDescPageByUrl(s.name.c_str());
            if (MaxRule(desc_, page) <= 0) { return bad("\"max\" needs a \"max rule\" in [" + std::string(page) + "]"); }
        } else if (lowEnd.rfind("last", 0) != 0 && lowEnd.rfind("curr", 0) != 0) {
            // The "0x" is optional on the end of a hexadecimal counter: "${num0xA-1F}" and
            // "${num0xA-0x1F}" are both read as 10 to 31.
            std::string e = base == 16 && StartsNoCase(end, "0x") ? end.substr(2) : end;
            std::size_t n = 0;
            while (n < e.size() && isDigit(e[n])) { ++n; }
            long endValue = n > 0 ? std::strtol(e.substr(0, n).c_str(), nullptr, base) : 0;
            // An end that does not begin with a digit of the base, or whose value is 0, goes to
            // the letter branch, where a numeric start is reported.
            if (n > 0 && endValue != 0) {
                if (!numeric) { return bad("a letter start needs a letter end"); }
                if (n < e.size()) { return bad("end " + Quote(end) + " has text after its number"); }
                // An end equal to the start passes: "5-5" is accepted, "10-3" is reported.
                if (endValue < std::strtol(digits.c_str(), nullptr, base)) { return bad("end is below start: no copies"); }
            } else {
                if (!letters) { return bad("end " + Quote(end) + " is not a number, \"last\", \"max\" or \"curr\""); }
                bool sameShape = end.size() == digits.size() &&
                                 std::all_of(end.begin(), end.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
                long distance = 0;
                // The letters are read as digits of base 26, so an earlier one outweighs those
                // after it: from "ab" to "ba" is 1 * 26 - 1 = 25. Case is not folded, so "a" to
                // "B" is negative and is reported.
                for (std::size_t i = 0; sameShape && i < end.size(); ++i) { distance = distance * 26 + (end[i] - digits[i]); }
                if (!sameShape || distance < 0) { return bad("letter end " + Quote(end) + " must have the start's length and not lie before it"); }
            }
        }
        std::size_t eq = param.find('=');
        std::size_t var = eq == std::string::npos ? eq : param.find("${", eq + 1);
        // True when the counter's own brace is the parameter's last, as in "p=${num1-3}". In
        // "p${num1-3}=${rport}" the last brace belongs to the variable, and the tag goes there.
        if (var != std::string::npos && param.rfind('}') == close) {
            bad("its copies' job tag goes into the counter itself and the parameter is dropped; put the counter before \"=\"");
        }
    }

    void CheckBindings() {
        static const Section kNoJob;
        for (const auto &s : desc_.Sections()) {
            for (const auto &p : s.pairs) {
                if (!IsModuleText(p.key)) { continue; }
                if (!EqualNoCase(s.name, "global") && !IsPfPage(s.name)) {
                    report_->At(desc_.Path(), p.line, "binding in [" + s.name + "] is never looked up: module lines look in [global], [PF port page] or [PF range page]");
                }
                Line l{p.line, p.value};
                for (const Var &v : Variables(p.value)) { CheckVariable(kNoJob, l, v, false, true); }
            }
        }
    }

    const Desc &desc_;
    const SectionFile &script_;
    Report *report_;
    std::set<std::string> produced_;  // module lines, lower case: the tokens that get results
    // Set by the first carriage return reported, and kept for the rest of the script.
    bool reportedCr_ = false;
};

}  // namespace

void CheckScript(const Desc &desc, const SectionFile &script, Report *report) { ScriptCheck(desc, script, report).Run(); }

}  // namespace pfctl::check
