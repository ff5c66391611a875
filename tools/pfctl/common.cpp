/*
 * Reports errors, sorts command words into options and positionals, and supplies the small text
 * helpers the commands share. Error and UsageError print one message to stderr and return the exit
 * status, so a caller can report and leave in a single return. ParseArgs fills an Args from the
 * words and the option table of one command, which then looks options up with Has and Value.
 * Nothing here keeps state between calls.
 */
#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "pfctl.h"

namespace pfctl {

int Error(const char *fmt, ...) {
    std::fputs("pfctl: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return kFailed;
}

int LockBusy() {
    return Error("another apply, database update or settings change is running; nothing was changed, try again");
}

int UsageError(const std::string &command, const char *fmt, ...) {
    std::fprintf(stderr, "pfctl %s: ", command.c_str());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\nTry 'pfctl %s --help'.\n", command.c_str());
    return kUsage;
}

bool Args::Has(const std::string &name) const {
    for (const auto &[n, v] : options) {
        if (n == name) { return true; }
    }
    return false;
}

// The last occurrence wins: "-o a -o b" gives "b". The pointer aims into options, so it holds only
// while that list is unchanged; nullptr means the option was not given.
const std::string *Args::Value(const std::string &name) const {
    const std::string *found = nullptr;
    for (const auto &[n, v] : options) {
        if (n == name) { found = &v; }
    }
    return found;
}

bool ParseArgs(const std::vector<std::string> &words, const std::vector<OptionSpec> &specs, Args *args,
               std::string *error) {
    bool optionsDone = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        // A lone "-" is shorter than two characters and so counts as positional, as does every
        // word after "--".
        if (optionsDone || w.size() < 2 || w[0] != '-') {
            args->positional.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsDone = true;
            continue;
        }
        if (w == "--help" || w == "-h") {
            args->help = true;
            continue;
        }
        std::string name = w;
        std::string value;
        bool inlineValue = false;
        // Only long options are split, at the first "=": "--key=a=b" gives "--key" and "a=b",
        // while "-o=x" stays whole and is looked up under that name.
        if (auto eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
            name = w.substr(0, eq);
            value = w.substr(eq + 1);
            inlineValue = true;
        }
        const OptionSpec *option = nullptr;
        for (const auto &s : specs) {
            if (name == s.name) { option = &s; }
        }
        if (option == nullptr) {
            *error = "unknown option " + name;
            return false;
        }
        if (!option->takesValue) {
            if (inlineValue) {
                *error = name + " takes no value";
                return false;
            }
            args->options.emplace_back(name, "");
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= words.size()) {
                *error = name + " needs a value";
                return false;
            }
            // The next word is consumed as the value even when it begins with "-", and the
            // increment keeps the loop from reading it again.
            value = words[++i];
        }
        args->options.emplace_back(name, value);
    }
    return true;
}

bool IsIpv4(const std::string &text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for the negative values a signed char can hold.
    for (char &c : text) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    return text;
}

std::string Trim(const std::string &text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) { ++b; }
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) { --e; }
    return text.substr(b, e - b);
}

// Empty parts are kept, so n separators give n + 1 parts: "a,,b" yields "a", "" and "b", and an
// empty text yields one empty part.
std::vector<std::string> Split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) { break; }
        start = at + 1;
    }
    return parts;
}

const char *HashValue(const HashNode *node, const char *key) {
    return node != nullptr && node->pHash != nullptr ? TLIBCSzHashGetValue(node->pHash, key) : nullptr;
}

}  // namespace pfctl
