/*
 * Splits a settings text into numbered lines and sorts those that are not blank into section
 * headers, key=value pairs and problems, in a single pass. Keys go to the section opened last, and
 * two maps of lower-cased names find repeated sections and keys. A problem does not stop the pass,
 * so the result carries the parsed sections and the problems side by side. Located then turns one
 * problem into text that starts with the path and line.
 */
#include "settings_lines.h"

#include <map>

#include "lib/internal/shown.h"
#include "pfctl.h"

namespace pfctl {

namespace {

// The section writer refuses a name that a header could not give back.
constexpr std::size_t kMaxName = 1023;

// The bytes are taken as unsigned, so UTF-8 bytes from 0x80 up pass; as signed chars they would be
// negative and count as below 0x20.
bool HasControlBytes(const std::string &line) {
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) { return true; }
    }
    return false;
}

}  // namespace

SettingsLines ReadSettingsLines(const std::string &content) {
    SettingsLines out;
    std::map<std::string, std::size_t> sectionAt;   // lower-cased name to its first section
    std::map<std::string, std::size_t> keyAt;       // in the current section: lower-cased key to its pair
    SettingsSection *current = nullptr;
    int number = 0;
    auto problem = [&](std::string why, bool fixable) { out.problems.push_back({number, std::move(why), fixable}); };
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) { end = content.size(); }
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        // Dropped before the control-byte check, so that CRLF line ends pass while a carriage
        // return within a line is still reported.
        if (!line.empty() && line.back() == '\r') { line.pop_back(); }
        if (HasControlBytes(line)) {
            problem("holds control bytes: not a settings file", false);
            continue;
        }
        std::string trimmed = Trim(line);
        if (trimmed.empty()) { continue; }
        std::size_t eq = line.find('=');
        if (trimmed[0] == '[') {
            std::size_t close = trimmed.rfind(']');
            if (close == std::string::npos) {
                // Without "=" the reader passes it over; with one it is read as a key that no
                // header or writer can give back.
                problem("a \"[\" line that names no section", eq == std::string::npos);
                continue;
            }
            // The last "]" closes the header and text after it is ignored: "[a] x" names a, while
            // "[a]b]" gives "a]b", which the next check reports. Such a section is still recorded,
            // so its keys are checked too.
            std::string name = trimmed.substr(1, close - 1);
            if (name.find(']') != std::string::npos) {
                problem("the section name \"" + tovu::Shown(name) + "\" holds \"]\", which no section header can give back: rename the "
                        "section by hand",
                        false);
            } else if (name.size() > kMaxName) {
                problem("the section name is longer than 1023 bytes, and would be cut", false);
            }
            auto [first, fresh] = sectionAt.emplace(Lower(name), out.sections.size());
            if (!fresh) {
                problem("section [" + tovu::Shown(name) + "] is given twice (first on line " +
                            std::to_string(out.sections[first->second].line) +
                            "); the library reads the first one's keys for both",
                        true);
            }
            out.sections.push_back({name, number, {}, !fresh});
            // push_back may move the vector's elements, so the pointer is taken anew here; adding
            // to sections anywhere else could leave it dangling.
            current = &out.sections.back();
            keyAt.clear();
            continue;
        }
        if (eq == std::string::npos) {
            problem("neither a [section] nor a key=value line; the library passes it over", true);
            continue;
        }
        std::string key = Trim(line.substr(0, eq));
        if (key.empty()) {
            problem("a value without a key; the library passes it over", true);
            continue;
        }
        if (current == nullptr) {
            problem("key \"" + tovu::Shown(key) + "\" before the first [section]; the library passes it over", true);
            continue;
        }
        // Taken from the untrimmed line, so blanks around the value stay part of it. The first "="
        // splits: "a=b=c" gives key a with value "b=c".
        std::string value = line.substr(eq + 1);
        auto [at, fresh] = keyAt.emplace(Lower(key), current->pairs.size());
        if (!fresh) {
            problem("key \"" + tovu::Shown(key) + "\" is given twice in its section; the library keeps the last value", true);
            current->pairs[at->second].second = value;
            continue;
        }
        current->pairs.emplace_back(key, value);
    }
    return out;
}

std::string Located(const std::string &path, const LineProblem &problem) {
    return path + ":" + std::to_string(problem.line) + ": " + problem.why;
}

}  // namespace pfctl
