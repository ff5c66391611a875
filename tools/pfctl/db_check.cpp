// pfctl db check: reads a router description (router.des) and operation script (router.tov) in
// plain text the way the library reads them, and reports what the library would stumble over,
// or silently pass over, while it runs them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "pfctl.h"

namespace pfctl {

namespace {

namespace fs = std::filesystem;

struct Line {
    int number = 0;
    std::string text;
};

struct Section {
    std::string name;
    int line = 0;
    std::vector<Line> body;
};

struct SectionFile {
    std::string path;
    std::vector<Line> outside;  // lines before the first section
    std::vector<Section> sections;
};

struct Pair {
    std::string key;
    std::string value;
    int line = 0;
};

// A description section as the library keeps it: its pairs, the last of a key winning.
struct DescSection {
    std::string name;
    int line = 0;
    std::vector<Pair> pairs;
};

struct Finding {
    std::string path;
    int line;
    std::string text;
};

class Report {
public:
    void At(const std::string &path, int line, const std::string &text) { findings_.push_back({path, line, text}); }
    int Flush(FILE *out) {
        std::stable_sort(findings_.begin(), findings_.end(), [](const Finding &a, const Finding &b) {
            return a.path != b.path ? a.path < b.path : a.line < b.line;
        });
        for (const auto &f : findings_) {
            if (f.line > 0) {
                std::fprintf(out, "%s:%d: %s\n", f.path.c_str(), f.line, f.text.c_str());
            } else {
                std::fprintf(out, "%s: %s\n", f.path.c_str(), f.text.c_str());
            }
        }
        return static_cast<int>(findings_.size());
    }

private:
    std::vector<Finding> findings_;
};

bool EqualNoCase(const std::string &a, const std::string &b) { return Lower(a) == Lower(b); }
bool StartsNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}
std::string Quote(const std::string &text) { return "\"" + text + "\""; }

// ------------------------------------------------------------------ reading

bool ReadLines(const std::string &path, std::vector<Line> *lines, bool *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { return false; }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    *text = std::none_of(all.begin(), all.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
    });
    std::size_t pos = 0;
    int number = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) { end = all.size(); }
        lines->push_back({++number, all.substr(pos, end - pos)});
        pos = end + 1;
    }
    return true;
}

// Headers: first non-blank character "[", the name between the first "[" and the last "]" of
// the trimmed line. A body runs to the next line whose first byte is "[".
void ParseSections(const std::string &path, const std::vector<Line> &lines, SectionFile *file, Report *report) {
    file->path = path;
    Section *current = nullptr;
    for (const Line &l : lines) {
        std::string trimmed = Trim(l.text);
        bool header = !trimmed.empty() && trimmed[0] == '[' && trimmed.find(']') != std::string::npos;
        if (header) {
            if (l.text[0] != '[') {
                report->At(path, l.number, "indented section header: the library also reads it as a line of the section before");
            }
            std::size_t close = trimmed.rfind(']');
            file->sections.push_back({trimmed.substr(1, close - 1), l.number, {}});
            current = &file->sections.back();
            continue;
        }
        if (!l.text.empty() && l.text[0] == '[') {
            report->At(path, l.number, "line begins with \"[\" but is no section header: it ends the section before");
            current = nullptr;
            continue;
        }
        if (current != nullptr) {
            current->body.push_back(l);
        } else {
            file->outside.push_back(l);
        }
    }
}

// Key/value lines as the core's pair splitter takes them.
bool SplitPair(const std::string &text, Pair *pair) {
    auto eq = text.find('=');
    if (eq == std::string::npos) { return false; }
    pair->key = Trim(text.substr(0, eq));
    pair->value = Trim(text.substr(eq + 1));
    return !pair->key.empty() && pair->key[0] != '#' && pair->key[0] != ';';
}

bool IsModuleText(const std::string &text) {
    return StartsNoCase(text, "${tovu_custom") || StartsNoCase(text, "${tovu_macro");
}

// ------------------------------------------------------------------ the description

class Desc {
public:
    Desc(const SectionFile &file, Report *report) : path_(file.path) {
        for (const Section &s : file.sections) {
            DescSection d{s.name, s.line, {}};
            for (const Line &l : s.body) {
                Pair p;
                if (!SplitPair(l.text, &p)) { continue; }
                p.line = l.number;
                auto same = std::find_if(d.pairs.begin(), d.pairs.end(), [&p](const Pair &q) { return EqualNoCase(q.key, p.key); });
                if (same != d.pairs.end()) {
                    report->At(path_, l.number, Quote(p.key) + " is given twice in [" + s.name + "] (line " +
                                                   std::to_string(same->line) + "); only this one counts");
                    *same = p;
                } else {
                    d.pairs.push_back(p);
                }
            }
            // Sections without keys never reach the library.
            if (!d.pairs.empty()) { sections_.push_back(d); }
        }
    }

    const std::string &Path() const { return path_; }
    const std::vector<DescSection> &Sections() const { return sections_; }
    const DescSection *First() const { return sections_.empty() ? nullptr : &sections_.front(); }

    // The library's lookup: the first section of that name that holds the key.
    const Pair *Get(const std::string &section, const std::string &key) const {
        for (const auto &s : sections_) {
            if (!EqualNoCase(s.name, section)) { continue; }
            for (const auto &p : s.pairs) {
                if (EqualNoCase(p.key, key)) { return &p; }
            }
        }
        return nullptr;
    }
    std::string Value(const std::string &section, const std::string &key) const {
        const Pair *p = Get(section, key);
        return p != nullptr ? p->value : "";
    }
    // Where a key is, whatever the section; for a hint when it is not where it is looked for.
    const DescSection *Holding(const std::string &key) const {
        for (const auto &s : sections_) {
            for (const auto &p : s.pairs) {
                if (EqualNoCase(p.key, key)) { return &s; }
            }
        }
        return nullptr;
    }

private:
    std::string path_;
    std::vector<DescSection> sections_;
};

const char *const kPortPage = "PF port page";
const char *const kRangePage = "PF range page";

bool IsPfPage(const std::string &name) { return EqualNoCase(name, kPortPage) || EqualNoCase(name, kRangePage); }

bool IsPfJob(const std::string &job) {
    for (const char *name : {"PF add port", "PF add range", "PF delete port", "PF delete range"}) {
        if (EqualNoCase(job, name)) { return true; }
    }
    return false;
}

// Keys the library reads, where it reads them, and the values it acts on (with the spelled-out
// default where there is an obvious one); an empty list takes any text.
struct KeyRule {
    const char *key;
    enum { kPage, kGlobal, kFirst, kPageOrGlobal } where;
    std::vector<const char *> values;
    bool number = false;
};

const std::vector<KeyRule> &KeyRules() {
    static const std::vector<KeyRule> rules = {
        {"support port", KeyRule::kPage, {"single", "multi"}},
        {"support range", KeyRule::kPage, {"single", "multi"}},
        {"support mix port and range", KeyRule::kPage, {"yes", "no"}},
        {"add type", KeyRule::kPage, {"all", "one"}},
        {"delete type", KeyRule::kPage, {"one", "all"}},
        {"submit post", KeyRule::kPage, {"yes", "no"}},
        {"max rule", KeyRule::kPage, {}, true},
        {"rule id start", KeyRule::kPage, {}},
        {"token delimiter", KeyRule::kPage, {}},
        {"range delimiter", KeyRule::kPage, {}},
        {"http header", KeyRule::kPage, {}},
        {"tcp", KeyRule::kPage, {}},
        {"udp", KeyRule::kPage, {}},
        {"tcp_udp", KeyRule::kPage, {}},
        {"post login", KeyRule::kGlobal, {"yes", "no"}},
        {"post logout", KeyRule::kGlobal, {"yes", "no"}},
        {"digest", KeyRule::kGlobal, {"yes", "no"}},
        // How the apply road judges answers and reads the router's table back.
        {"logged in text", KeyRule::kGlobal, {}},
        {"answer status", KeyRule::kPageOrGlobal, {"2xx"}},
        {"error text", KeyRule::kPageOrGlobal, {}},
        {"success text", KeyRule::kPageOrGlobal, {}},
        {"table entry", KeyRule::kPage, {}},
        {"router type", KeyRule::kFirst, {}},
        {"default user", KeyRule::kFirst, {}},
        {"default pass", KeyRule::kFirst, {}},
    };
    return rules;
}

bool AllDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

int MaxRule(const Desc &desc, const std::string &page) {
    std::string v = desc.Value(page, "max rule");
    return AllDigits(v) && v.size() < 9 ? std::atoi(v.c_str()) : 0;
}

unsigned PortType(const Desc &desc, const std::string &page) {
    unsigned type = 0;
    std::string port = Lower(desc.Value(page, "support port"));
    std::string range = Lower(desc.Value(page, "support range"));
    type |= port == "single" ? PF_PORT_SINGLE : port == "multi" ? PF_PORT_MULTI : 0;
    type |= range == "single" ? PF_RANGE_SINGLE : range == "multi" ? PF_RANGE_MULTI : 0;
    type |= Lower(desc.Value(page, "support mix port and range")) == "yes" ? PF_PORT_RANGE_MIX : 0;
    return type;
}

void CheckKeys(const Desc &desc, Report *report) {
    const DescSection *first = desc.First();
    for (const auto &s : desc.Sections()) {
        for (const auto &p : s.pairs) {
            for (const auto &rule : KeyRules()) {
                if (!EqualNoCase(p.key, rule.key)) { continue; }
                if (rule.where == KeyRule::kPage && !IsPfPage(s.name)) {
                    report->At(desc.Path(), p.line, Quote(p.key) + " is read only in [PF port page] and [PF range page], not in [" + s.name + "]");
                } else if (rule.where == KeyRule::kGlobal && !EqualNoCase(s.name, "global")) {
                    report->At(desc.Path(), p.line, Quote(p.key) + " is read only in [global], not in [" + s.name + "]");
                } else if (rule.where == KeyRule::kPageOrGlobal && !IsPfPage(s.name) && !EqualNoCase(s.name, "global")) {
                    report->At(desc.Path(), p.line, Quote(p.key) + " is read only in [global] and the PF pages, not in [" + s.name + "]");
                } else if (rule.where == KeyRule::kFirst && &s != first) {
                    report->At(desc.Path(), p.line, Quote(p.key) + " is read only from the first section of the file ([" + first->name + "])");
                }
                if (rule.number && !AllDigits(p.value)) {
                    report->At(desc.Path(), p.line, Quote(p.key) + " is " + Quote(p.value) + ", not a number");
                }
                if (!rule.values.empty()) {
                    bool known = false;
                    std::string accepted;
                    for (const char *v : rule.values) {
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
}

// ------------------------------------------------------------------ the lines of a script

// A variable as the filling sees it: "${" to the "}" that closes it, braces counted.
struct Var {
    std::size_t begin = 0;
    std::size_t end = 0;  // index of the closing "}", or the line's length when open
    bool closed = false;
    std::string text;
};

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
        i = v.end;
    }
    return vars;
}

// The name a variable is matched by: its default (":..." up to a blank) and its job tag dropped.
std::string VarName(const std::string &text) {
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
    auto blank = text.rfind(' ');
    return blank != std::string::npos && AllDigits(text.substr(blank + 1, text.size() - blank - 2));
}

// The filling passes a variable through untouched for every job only when the number after its
// last blank (0 when there is none) is 0: job indexes start at 1.
bool PassesEveryJob(const std::string &text) {
    auto blank = text.rfind(' ');
    if (blank == std::string::npos) { return false; }
    return std::atoi(text.c_str() + blank + 1) == 0;
}

const std::set<std::string> &TableNames() {
    static const std::set<std::string> names = {
        "user", "pass", "user_url", "pass_url", "pf_add_job_num", "http", "router_port", "router_ip", "src_ip_network", "src_ip1",
        "src_ip2", "src_ip3", "src_ip_host", "src_ip4", "src_ip", "rule_id", "comment", "proto", "sport_num",
        "sport_start", "sport_end", "sport", "rport_num", "rport_start", "rport_end", "rport", "http_header"};
    return names;
}

bool IsRuleVariable(const std::string &name) {
    return name == "proto" || name.rfind("sport", 0) == 0 || name.rfind("rport", 0) == 0;
}

class ScriptCheck {
public:
    ScriptCheck(const Desc &desc, const SectionFile &script, Report *report)
        : desc_(desc), script_(script), report_(report) {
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
        std::set<std::size_t> tagged = CheckCounters(s, l);
        for (const Var &v : Variables(text)) { CheckVariable(s, l, v, tagged.count(v.end) > 0, false); }
    }

    void CheckFlow(const Line &l, int needed, const char *form) {
        char slots[4][1024] = {};
        int n = TOVUPFGetFunctionParam(l.text.c_str(), slots, 4);
        int given = 0;
        for (int i = 0; i < n && i < 4; ++i) { given += Trim(slots[i]).empty() ? 0 : 1; }
        if (n < needed || given < needed) {
            At(l.number, "flow line needs the form " + std::string(form) + "; as written it does nothing");
        }
    }

    void CheckModuleLine(const Section &s, const Line &l) {
        std::vector<Var> vars = Variables(l.text);
        if (!vars.empty() && vars.front().closed && !PassesEveryJob(vars.front().text)) {
            At(l.number, "module line " + vars.front().text + " needs a job tag of 0 (as in \"${tovu_custom_x 0}\"), or "
                         "filling the line drops it");
        }
        const char *page = TOVUPFGetDescPageByUrl(s.name.c_str());
        if (page == nullptr) {
            At(l.number, "module line in [" + s.name + "], a section without a description page: it is passed over");
            return;
        }
        if (desc_.Get(page, l.text) != nullptr) { return; }
        std::string hint;
        if (l.text != Trim(l.text)) { hint = " (the line has blanks around it; the description's keys have none)"; }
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
        if (TableNames().count(name) == 0) {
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
            if (query == std::string::npos) { return tagged; }
        }
        std::size_t start = query + 1;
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
                if (var != std::string::npos && last != std::string::npos && last > var) { tagged.insert(start + last); }
            }
            if (amp == std::string::npos) { break; }
            start = amp + 1;
        }
        return tagged;
    }

    // One counter "${numSTART-END}" at c in a query parameter.
    void CheckCounter(const Section &s, const Line &l, const std::string &param, std::size_t c) {
        auto bad = [&](const std::string &why) { At(l.number, "counter in " + Quote(param) + ": " + why); };
        std::size_t close = param.find('}', c);
        if (close == std::string::npos) { return bad("no closing \"}\""); }
        if (param.find("${num", close) != std::string::npos) { bad("only the first counter of a parameter is expanded"); }
        std::string body = param.substr(c + 5, close - c - 5);
        std::size_t dash = body.find('-');
        if (dash == std::string::npos) { return bad("no \"-\" between start and end: it stays as written"); }
        std::string start = body.substr(0, dash);
        std::string end = body.substr(dash + 1);
        if (start.empty()) { return bad("empty start"); }
        if (start.size() > 15 || std::any_of(start.begin(), start.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); })) {
            return bad("start " + Quote(start) + " is longer than 15 characters or holds blanks");
        }
        int base = 10;
        std::string digits = start;
        if (StartsNoCase(start, "0x")) {
            base = 16;
            digits = start.substr(2);
        } else if (StartsNoCase(start, "oct")) {
            base = 8;
            digits = start.substr(3);
        }
        auto isDigit = [base](char ch) {
            int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                    : std::isxdigit(static_cast<unsigned char>(ch)) ? std::tolower(ch) - 'a' + 10 : 99;
            return d < base;
        };
        bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit);
        bool letters = base == 10 && !digits.empty() &&
                       std::all_of(digits.begin(), digits.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
        if (digits.empty()) { return bad("start " + Quote(start) + " has no digits after its prefix"); }
        if (!numeric && !letters) { return bad("start " + Quote(start) + " is neither a number in its base nor letters"); }
        if (end.empty()) { return bad("empty end"); }
        if (end.size() > 14) { return bad("end " + Quote(end) + " is longer than 14 characters"); }

        std::string lowEnd = Lower(end);
        if (lowEnd.rfind("max", 0) == 0) {
            if (!IsPfJob(s.name)) { return bad("\"max\" is known only in the four PF jobs, not in [" + s.name + "]"); }
            const char *page = TOVUPFGetDescPageByUrl(s.name.c_str());
            if (MaxRule(desc_, page) <= 0) { return bad("\"max\" needs a \"max rule\" in [" + std::string(page) + "]"); }
        } else if (lowEnd.rfind("last", 0) != 0 && lowEnd.rfind("curr", 0) != 0) {
            std::string e = base == 16 && StartsNoCase(end, "0x") ? end.substr(2) : end;
            std::size_t n = 0;
            while (n < e.size() && isDigit(e[n])) { ++n; }
            long endValue = n > 0 ? std::strtol(e.substr(0, n).c_str(), nullptr, base) : 0;
            if (n > 0 && endValue != 0) {
                if (!numeric) { return bad("a letter start needs a letter end"); }
                if (n < e.size()) { return bad("end " + Quote(end) + " has text after its number"); }
                if (endValue < std::strtol(digits.c_str(), nullptr, base)) { return bad("end is below start: no copies"); }
            } else {
                if (!letters) { return bad("end " + Quote(end) + " is not a number, \"last\", \"max\" or \"curr\""); }
                bool sameShape = end.size() == digits.size() &&
                                 std::all_of(end.begin(), end.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
                long distance = 0;
                for (std::size_t i = 0; sameShape && i < end.size(); ++i) { distance = distance * 26 + (end[i] - digits[i]); }
                if (!sameShape || distance < 0) { return bad("letter end " + Quote(end) + " must have the start's length and not lie before it"); }
            }
        }
        std::size_t eq = param.find('=');
        std::size_t var = eq == std::string::npos ? eq : param.find("${", eq + 1);
        if (var != std::string::npos && param.rfind('}') == close) {
            bad("its copies' job tag goes into the counter itself and the parameter is dropped; put the counter before \"=\"");
        }
    }

    void CheckBindings() {
        static const char *const kModules[] = {"tovu_webpage_parse_input_param", "tovu_webpage_get", "tovu_exec_and_get_output",
                                               "tovu_exec_and_get_return", "tovu_md5"};
        static const Section kNoJob;
        for (const auto &s : desc_.Sections()) {
            for (const auto &p : s.pairs) {
                if (!IsModuleText(p.key)) { continue; }
                if (!EqualNoCase(s.name, "global") && !IsPfPage(s.name)) {
                    report_->At(desc_.Path(), p.line, "binding in [" + s.name + "] is never looked up: module lines look in [global], [PF port page] or [PF range page]");
                }
                bool names = std::any_of(std::begin(kModules), std::end(kModules),
                                         [&p](const char *m) { return p.value.find(m) != std::string::npos; });
                if (!names) { report_->At(desc_.Path(), p.line, "binding of " + p.key + " names no module: it does nothing"); }
                Line l{p.line, p.value};
                for (const Var &v : Variables(p.value)) { CheckVariable(kNoJob, l, v, false, true); }
            }
        }
    }

    const Desc &desc_;
    const SectionFile &script_;
    Report *report_;
    std::set<std::string> produced_;  // module lines, lower case: the tokens that get results
    bool reportedCr_ = false;
};

// Sections the pages call for, and the settings those jobs need.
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
            if (!has(pj.add)) {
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

void CheckPair(const fs::path &dir, Report *report) {
    std::string desPath = (dir / "router.des").string();
    std::string tovPath = (dir / "router.tov").string();
    bool missing = false;
    for (const std::string &p : {desPath, tovPath}) {
        if (!fs::is_regular_file(p)) {
            report->At(p, 0, "missing: a router needs both router.des and router.tov");
            missing = true;
        }
    }
    if (missing) { return; }
    std::vector<Line> desLines;
    std::vector<Line> tovLines;
    bool desText = true;
    bool tovText = true;
    if (!ReadLines(desPath, &desLines, &desText)) { return report->At(desPath, 0, "cannot be read"); }
    if (!ReadLines(tovPath, &tovLines, &tovText)) { return report->At(tovPath, 0, "cannot be read"); }
    if (!desText || !tovText) {
        report->At(!desText ? desPath : tovPath, 0, "not plain text: check the plain sources (or 'pfctl db decipher' it first)");
        return;
    }
    SectionFile desFile;
    SectionFile tovFile;
    ParseSections(desPath, desLines, &desFile, report);
    ParseSections(tovPath, tovLines, &tovFile, report);
    if (tovFile.sections.empty()) {
        report->At(tovPath, 0, "no section: the library refuses a script without one");
        return;
    }
    Desc desc(desFile, report);
    CheckKeys(desc, report);
    CheckJobSections(desc, tovFile, report);
    ScriptCheck(desc, tovFile, report).Run();
}

// A model's "generic" file names the version that the catalogue lists as the model itself.
void CheckGeneric(const fs::path &file, Report *report) {
    char version[128] = {};
    int found = TLIBCFileGetKeyValue(file.c_str(), "version", version, sizeof version, 0);
    if (found != 1 || version[0] == '\0') {
        report->At(file.string(), 0, "no \"version\": the model has no default version");
        return;
    }
    fs::path dir = file.parent_path() / version;
    if (!fs::is_regular_file(dir / "router.des") || !fs::is_regular_file(dir / "router.tov")) {
        report->At(file.string(), 0, std::string("default version ") + Quote(version) +
                                         " has no router.des and router.tov beside it: the model is not listed");
    }
}

}  // namespace

int CheckDatabase(const std::string &dir, FILE *out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        Error("%s is not a directory", dir.c_str());
        return -1;
    }
    std::vector<fs::path> pairs;
    std::vector<fs::path> generics;
    auto holdsPair = [](const fs::path &d) { return fs::exists(d / "router.des") || fs::exists(d / "router.tov"); };
    if (holdsPair(dir)) { pairs.push_back(dir); }
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory() && holdsPair(it->path())) { pairs.push_back(it->path()); }
        if (it->is_regular_file() && it->path().filename() == "generic") { generics.push_back(it->path()); }
    }
    if (ec) {
        Error("cannot read %s: %s", dir.c_str(), ec.message().c_str());
        return -1;
    }
    if (pairs.empty()) {
        Error("no router.des or router.tov at or below %s", dir.c_str());
        return -1;
    }
    std::sort(pairs.begin(), pairs.end());
    Report report;
    for (const auto &p : pairs) { CheckPair(p, &report); }
    for (const auto &g : generics) { CheckGeneric(g, &report); }
    return report.Flush(out);
}

}  // namespace pfctl
