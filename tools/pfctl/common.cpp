#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "lib/internal/paths.h"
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
    // The library refuses a lock path that is no plain file, and says so in the log; that is no
    // apply running, so the hint to try again would never help.
    struct stat st {};
    if (lstat(tovu::paths::kLock, &st) == 0 && !S_ISREG(st.st_mode)) {
        return Error("%s is %s, not a plain lock file; nothing was changed (remove it, then try again)",
                     tovu::paths::kLock, S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder"
                                                                                      : "not a plain file");
    }
    return Error("another apply, database update or settings change is running; nothing was changed, try again");
}

int UsageError(const std::string &command, const char *fmt, ...) {
    std::string who = command.empty() ? "pfctl" : "pfctl " + command;
    std::fprintf(stderr, "%s: ", who.c_str());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\nTry '%s --help'.\n", who.c_str());
    return kUsage;
}

bool Args::Has(const std::string &name) const { return Value(name) != nullptr; }

// The last occurrence wins: "-o a -o b" gives "b". The pointer aims into options, so it holds only
// while that list is unchanged; nullptr means the option was not given.
const std::string *Args::Value(const std::string &name) const {
    const std::string *found = nullptr;
    for (const auto &[n, v] : options) {
        if (n == name) { found = &v; }
    }
    return found;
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

}  // namespace pfctl
