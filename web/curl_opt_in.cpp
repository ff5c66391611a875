// The curl arguments a model opts into (curl_opt_in.h). The cookies go in a header of the
// request's own config, which curl reads on its standard input: no file besides the header file
// holds them, and no command line shows them.
#include "web/curl_opt_in.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "lib/internal/log.h"
#include "lib/internal/replace_file.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"

namespace tovu::optin {

namespace {

constexpr std::size_t kMaxHeaderFile = 64 * 1024;
constexpr std::string_view kCookiePrefix = "Cookie: ";

bool OptedIn(const HashNode *desc, const char *key) {
    const char *value = TOVUPFConfGetValueByKey(desc, "global", key);
    return value != nullptr && EqualsNoCase(value, "yes");
}

// The header file as curl dumped it, when it is a plain file of ours.
bool ReadHeaderFile(const std::string &path, std::string *text) { return ReadSmallFile(path, kMaxHeaderFile, text, true); }

// name=value of each cookie the dumped answers set, the last of a name winning, in first order.
std::vector<std::pair<std::string, std::string>> CookiesIn(const std::string &dump) {
    std::vector<std::pair<std::string, std::string>> cookies;
    std::size_t pos = 0;
    while (pos < dump.size()) {
        std::size_t end = dump.find('\n', pos);
        std::string_view line(dump.data() + pos, (end == std::string::npos ? dump.size() : end) - pos);
        pos = end == std::string::npos ? dump.size() : end + 1;
        if (!StartsWithNoCase(line, "set-cookie:")) { continue; }
        line.remove_prefix(11);
        while (!line.empty() && line.front() == ' ') { line.remove_prefix(1); }
        std::string_view pair = line.substr(0, line.find(';'));
        while (!pair.empty() && (pair.back() == '\r' || pair.back() == ' ')) { pair.remove_suffix(1); }
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) { continue; }
        std::string name(pair.substr(0, eq));
        std::string value(pair.substr(eq + 1));
        // A value that could end the header or the config line is not sent on.
        if (value.find_first_of("\r\n\"\\") != std::string::npos || name.find_first_of("\r\n\"\\ ;") != std::string::npos) {
            continue;
        }
        bool replaced = false;
        for (auto &[n, v] : cookies) {
            if (n == name) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced) { cookies.emplace_back(name, value); }
    }
    return cookies;
}

}  // namespace

bool LineMethod(const HashNode *desc, std::string_view line, bool *post, std::string *rest) {
    if (!OptedIn(desc, Key("method per request"))) { return false; }
    for (auto [word, isPost] : {std::pair{std::string_view("GET "), false}, std::pair{std::string_view("POST "), true}}) {
        if (StartsWithNoCase(line, word)) {
            *post = isPost;
            *rest = std::string(line.substr(word.size()));
            return true;
        }
    }
    return false;
}

std::string LoginCookieHeader(const HashNode *desc, const char *job, const std::string &headerFile) {
    if (job == nullptr || !EqualsNoCase(job, "login") || !OptedIn(desc, Key("login sends cookies"))) { return {}; }
    std::string dump;
    if (!ReadHeaderFile(headerFile, &dump)) { return {}; }
    std::string header;
    for (const auto &[name, value] : CookiesIn(dump)) { header += (header.empty() ? "" : "; ") + name + "=" + value; }
    return header.empty() ? header : std::string(kCookiePrefix) + header;
}

void KeepSentCookies(const SzList *arguments, const std::string &headerFile) {
    std::string sent;
    bool dumped = false;
    for (int i = 1; i + 1 < arguments->nItem; ++i) {
        std::string_view opt(TLIBCSzListGet(arguments, i));
        std::string_view value(TLIBCSzListGet(arguments, i + 1));
        if (opt == "--dump-header" && value == headerFile) { dumped = true; }
        if (opt == "-H" && StartsWithNoCase(value, kCookiePrefix)) { sent = std::string(value.substr(kCookiePrefix.size())); }
    }
    if (!dumped || sent.empty()) { return; }
    std::string dump;
    if (!ReadHeaderFile(headerFile, &dump)) { return; }
    std::string kept;
    std::size_t pos = 0;
    while (pos < sent.size()) {
        std::size_t semi = sent.find("; ", pos);
        kept += "Set-Cookie: " + sent.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos) + "\r\n";
        pos = semi == std::string::npos ? sent.size() : semi + 2;
    }
    // The new answer's cookies come after, so that one it sets again wins.
    kept += dump;
    if (!ReplaceFile(headerFile, kept, 0600)) { PF_ERR("can not keep the login's cookies in %s", headerFile.c_str()); }
}

}  // namespace tovu::optin
