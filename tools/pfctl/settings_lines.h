// A settings file read line by line the way the core's reader takes it, with every line that a
// rewrite would not keep as it is. pfctl rewrites a file only when there is none; 'rules check'
// lists them all and --fix repairs those where the library's own reading shows what was meant.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pfctl {

struct LineProblem {
    int line = 0;
    std::string why;
    // The library reads the file the same without the line, or the same once it is repaired
    // (a key given twice keeps its last value, a section given twice its first body).
    bool fixable = false;
};

struct SettingsSection {
    std::string name;
    int line = 0;  // of its header
    // Keys in file order, each once with the value the core's reader keeps (the last one).
    std::vector<std::pair<std::string, std::string>> pairs;
    bool repeated = false;  // a section of this name (in any case) came before
};

struct SettingsLines {
    std::vector<SettingsSection> sections;
    std::vector<LineProblem> problems;  // in line order
};

SettingsLines ReadSettingsLines(const std::string &content);

// "PATH:LINE: why".
std::string Located(const std::string &path, const LineProblem &problem);

}  // namespace pfctl
