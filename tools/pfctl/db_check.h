// pfctl db check, shared by its parts: the files read the way the library reads them, the
// description as the library keeps it, and the report of problems by file and line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/internal/shown.h"
#include "pfctl.h"

namespace pfctl::check {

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
        // A finding quotes the database's own names and values: a downloaded one is text from outside.
        for (const auto &f : findings_) {
            if (f.line > 0) {
                std::fprintf(out, "%s:%d: %s\n", tovu::Shown(f.path).c_str(), f.line, tovu::Shown(f.text).c_str());
            } else {
                std::fprintf(out, "%s: %s\n", tovu::Shown(f.path).c_str(), tovu::Shown(f.text).c_str());
            }
        }
        return static_cast<int>(findings_.size());
    }

private:
    std::vector<Finding> findings_;
};

inline bool EqualNoCase(const std::string &a, const std::string &b) { return Lower(a) == Lower(b); }
inline bool StartsNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}
inline std::string Quote(const std::string &text) { return "\"" + text + "\""; }

// Key/value lines as the core's pair splitter takes them (key and value trimmed).
bool SplitPair(const std::string &text, Pair *pair);
// A script line that calls a module, and a description key that binds one.
bool IsModuleText(const std::string &text);

// A loaded description.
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

extern const char *const kPortPage;
extern const char *const kRangePage;
bool IsPfPage(const std::string &name);
bool IsPfJob(const std::string &job);
// A number as the library reads it: blanks, then digits; 0 when there are none.
bool ReadNumber(const std::string &text, int *value, std::string *rest);
int MaxRule(const Desc &desc, const std::string &page);

// The known word nearest to word when it is near enough to be a slip of the keyboard, else "".
std::string Nearest(const std::string &word, const std::vector<std::string> &known);

// What the library and the tools read: description sections and keys, job names, modules and
// script variables.
const std::vector<std::string> &KnownSections();
const std::vector<std::string> &KnownJobs();
const std::vector<std::string> &KnownModules();
const std::vector<std::string> &KnownVariables();

// Whether the planner ever makes a job of this name: a PF page's add runs when the rules' jobs
// go to that page, a delete when its page says how to delete. Other names: true. *why says why not.
bool JobRuns(const Desc &desc, const std::string &job, std::string *why = nullptr);
// "GET " or "POST " ahead of a request line, which a model that opts in writes; its length, or 0.
std::size_t MethodPrefix(const Desc &desc, const std::string &line);

// The checks, each of one thing.
void CheckDescriptionKeys(const Desc &desc, Report *report);
void CheckJobSections(const Desc &desc, const SectionFile &script, Report *report);
void CheckScript(const Desc &desc, const SectionFile &script, Report *report);
void CheckTableEntries(const Desc &desc, const SectionFile &script, Report *report);
// The module calls the description binds: known module names, parameters, helper scripts in dir.
void CheckModuleCalls(const Desc &desc, const std::string &dir, Report *report);
void CheckGeneric(const std::string &modelDir, Report *report);

}  // namespace pfctl::check
