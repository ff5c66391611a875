// pfctl db check: finds the router description and operation script pairs and the models
// below a folder, reads them as the library does and runs each check on them.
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

#include "db_check.h"

namespace pfctl {

namespace check {

// The file's lines; an enciphered file (the installed database's form) is read through the
// cipher. *text is false when neither form is text.
bool ReadLines(const std::string &path, std::vector<Line> *lines, bool *text) {
    // Binary mode keeps the bytes as they are for the cipher test. A carriage return therefore
    // stays at the end of a line's text until Trim removes it.
    std::ifstream in(path, std::ios::binary);
    if (!in) { return false; }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::string deciphered;
    // The cipher is tried only when the raw bytes are not text, and its result is taken only when
    // that is text. A plain file is thus never run through it, and a wrong key leaves the raw
    // bytes and *text false.
    if (!LooksLikeText(all) && ReadThroughCipher(path, &deciphered) && LooksLikeText(deciphered)) { all = deciphered; }
    *text = LooksLikeText(all);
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
            // The indented header is reported but still opens a section below, so its lines are
            // checked under the right name.
            if (l.text[0] != '[') {
                report->At(path, l.number, "indented section header: the library also reads it as a line of the section before");
            }
            // The last "]" closes the name, so "[a]b] x" is named "a]b" and text after that
            // bracket is dropped.
            std::size_t close = trimmed.rfind(']');
            file->sections.push_back({trimmed.substr(1, close - 1), l.number, {}});
            // Adding a section may move the vector's elements, so this pointer is set anew after
            // each push_back.
            current = &file->sections.back();
            continue;
        }
        // With no section open, the lines that follow are collected in outside until the next
        // header.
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
    // The first "=" divides the line, so "url = a=b" gives the key "url" and the value "a=b".
    auto eq = text.find('=');
    if (eq == std::string::npos) { return false; }
    pair->key = Trim(text.substr(0, eq));
    pair->value = Trim(text.substr(eq + 1));
    // Comment lines and empty keys are refused only after pair has been filled, so its contents
    // count only when this returns true.
    return !pair->key.empty() && pair->key[0] != '#' && pair->key[0] != ';';
}

bool IsModuleText(const std::string &text) {
    return StartsNoCase(text, "${tovu_custom") || StartsNoCase(text, "${tovu_macro");
}

}  // namespace check

namespace {

using namespace check;
namespace fs = std::filesystem;

void CheckPair(const fs::path &dir, Report *report) {
    std::string desPath = (dir / "router.des").string();
    std::string tovPath = (dir / "router.tov").string();
    bool missing = false;
    for (const std::string &p : {desPath, tovPath}) {
        if (!IsPlainFile(p)) {
            // A link is never read through: it may loop, lead nowhere or name /dev/zero.
            report->At(p, 0, Holds(dir, fs::path(p).filename().c_str())
                                 ? "not a plain file (a link or a device): db install refuses it"
                                 : "missing: a router needs both router.des and router.tov");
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
        report->At(!desText ? desPath : tovPath, 0, "neither plain text nor enciphered under this machine's pf_cipher_key");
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
    CheckDescriptionKeys(desc, report);
    CheckJobSections(desc, tovFile, report);
    CheckScript(desc, tovFile, report);
    CheckTableEntries(desc, tovFile, report);
    CheckModuleCalls(desc, dir.string(), report);
}

}  // namespace

int CheckDatabase(const std::string &dir, FILE *out) {
    std::error_code ec;
    std::vector<fs::path> folders;
    std::string problem;
    if (!FoldersAtOrBelow(dir, &folders, &problem)) {
        Error("%s", tovu::Shown(problem).c_str());
        return -1;
    }
    std::vector<fs::path> pairs;
    for (const fs::path &f : folders) {
        if (Holds(f, "router.des") || Holds(f, "router.tov")) { pairs.push_back(f); }
    }
    if (pairs.empty()) {
        Error("no router.des or router.tov at or below %s", tovu::Shown(dir).c_str());
        return -1;
    }
    std::sort(pairs.begin(), pairs.end());
    // A version folder's parent is its model's folder when it lies within what is checked.
    std::set<std::string> models;
    fs::path top = fs::weakly_canonical(dir, ec);
    for (const auto &p : pairs) {
        fs::path model = fs::weakly_canonical(p, ec).parent_path();
        auto rel = model.lexically_relative(top);
        if (!rel.empty() && *rel.begin() != "..") { models.insert(p.parent_path().string()); }
    }
    Report report;
    for (const auto &p : pairs) { CheckPair(p, &report); }
    for (const auto &m : models) { CheckGeneric(m, &report); }
    int problems = report.Flush(out);
    std::size_t n = pairs.size();
    std::fprintf(out, "%zu model%s checked, ", n, n == 1 ? "" : "s");
    if (problems == 0) {
        std::fprintf(out, "no problems\n");
    } else {
        std::fprintf(out, "%d problem%s\n", problems, problems == 1 ? "" : "s");
    }
    return problems;
}

}  // namespace pfctl
