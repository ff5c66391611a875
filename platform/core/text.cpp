// In-place text calls.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include <tovu/core.h>

#include "core_internal.h"

using tovucore::IsBlank;
using tovucore::Trim;

namespace {

}  // namespace

extern "C" {

// Trims, lower-cases and replaces text inside the caller's own buffer, and splits a key=value line
// into a two-item list. Each call checks its input before changing anything, so a refused argument
// leaves the buffer or list as it was.
TOVU_CORE_API int TLIBCStrTrimSpace(char *szText, int nFlags) {
    (void)nFlags;
    if (szText == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string_view t = Trim(szText);
    // The trimmed view lies inside szText, so source and target can overlap; for "  ab " the two
    // letters move left by two.
    std::memmove(szText, t.data(), t.size());
    szText[t.size()] = '\0';
    return 0;
}

TOVU_CORE_API int TLIBCStrSepPair(const char *szText, PSZLIST *ppList) {
    if (szText == nullptr || ppList == nullptr || *ppList == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string_view line(szText);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Both parts are copied before the list is emptied, so szText may point at one of the list's
    // own strings.
    std::string key(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    if (key.empty() || key[0] == '#' || key[0] == ';') {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // On success the list holds exactly the key at 0 and the value, possibly empty, at 1.
    TLIBCSzListRemoveAll(*ppList);
    if (TLIBCSzListPush(ppList, key.c_str()) < 0 || TLIBCSzListPush(ppList, value.c_str()) < 0) {
        TLIBCSzListRemoveAll(*ppList);
        return -1;
    }
    return 0;
}

TOVU_CORE_API int TLIBCStrCaseLower(char *szText, int a, int b, int c) {
    (void)a;
    (void)b;
    (void)c;
    if (szText == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // become, hence the cast.
    for (char *p = szText; *p != '\0'; ++p) { *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p))); }
    return 0;
}

// nSize is the full size of szBuf including the NUL. Returns 1 after a replacement, 0 when the
// pattern does not occur and -1 on error; a null szReplace deletes the matches.
TOVU_CORE_API int TLIBCStrReplace(char *szBuf, const char *szPattern, const char *szReplace, int nFlags, int nSize) {
    (void)nFlags;
    if (szBuf == nullptr || szPattern == nullptr || *szPattern == '\0' || nSize < 1) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string_view text(szBuf);
    std::string_view pat(szPattern);
    std::string_view rep(szReplace != nullptr ? szReplace : "");
    std::string out;
    std::size_t pos = 0;
    bool found = false;
    while (true) {
        std::size_t hit = text.find(pat, pos);
        if (hit == std::string_view::npos) { break; }
        found = true;
        out.append(text.substr(pos, hit - pos));
        out.append(rep);
        // The search resumes after the match and inserted text is not searched again: replacing
        // "aa" with "b" in "aaa" gives "ba".
        pos = hit + pat.size();
    }
    if (!found) { return 0; }
    out.append(text.substr(pos));
    // The result is built apart from szBuf, so one that is too long is refused with the original
    // text intact.
    if (out.size() > static_cast<std::size_t>(nSize) - 1) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::memcpy(szBuf, out.data(), out.size());
    szBuf[out.size()] = '\0';
    return 1;
}

}  // extern "C"
