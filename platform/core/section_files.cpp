// Path-based section files and key/value files (format in tovu/core.h).
//
// Reading a whole file section by section asks for each section by name, so the parsed file is
// kept and reused while the file on disk (device, inode, size, modification time) is unchanged:
// reading N sections costs one parse instead of N.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tovu/core.h>

#include "core_internal.h"

using tovucore::IsBlank;
using tovucore::Trim;

namespace {

// Reads and appends sections of key=value lines in files named by path, and looks up single values
// in flat key/value files. Section reads go through one parse step that refreshes a single cached
// file, and the caller's list or hash is filled from that cache while the mutex is held. Appending
// builds and checks the whole text first, then writes it under the same mutex and drops the cached
// parse. The flat lookup and the calls on a single line use neither cache nor mutex.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    return out;
}

// Name of a header line, or false when the line names none.
bool HeaderName(std::string_view line, std::string *name) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') { return false; }
    // Takes the last bracket, so a name may itself contain one and text after it is ignored:
    // "[a]b] x" names "a]b". An empty pair of brackets still counts as a header, with an empty
    // name.
    std::size_t close = t.rfind(']');
    if (close == std::string_view::npos || close == 0) { return false; }
    *name = std::string(t.substr(1, close - 1));
    return true;
}

// Pairs stay in file order with repeated keys kept; duplicates are merged only when they reach a
// hash.
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// One parsed file with the stat values it was read under. The size starts at -1, which no real
// file has, so an empty cache matches nothing. Sections are indexed by position because their
// addresses change as the vector grows.
struct Parsed {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    std::vector<Section> sections;
    std::unordered_map<std::string, std::size_t> first;  // lower-cased name to first occurrence
};

// Guards gCachedPath and gCache, which must change together. Callers of Load keep it locked while
// they walk the result, since another thread's Load would replace the sections under them.
std::mutex gMutex;
// Only one file is cached, so alternating between two paths parses on each switch. An emptied path
// marks the cache as stale.
std::string gCachedPath;
Parsed gCache;

bool SameFile(const struct stat &st, const Parsed &p) {
    return st.st_dev == p.dev && st.st_ino == p.ino && st.st_size == p.size &&
           st.st_mtim.tv_sec == p.mtime.tv_sec && st.st_mtim.tv_nsec == p.mtime.tv_nsec;
}

// Parses path into the cache (gMutex held). False when the file cannot be read.
bool Load(const char *path) {
    // Reading a file section by section asks once per section: a stat by path tells whether the
    // parse in hand still holds, without opening the file each time.
    struct stat now {};
    if (gCachedPath == path && stat(path, &now) == 0 && SameFile(now, gCache)) { return true; }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        CORE_ERR(TLIBC_ERR_IO);
        return false;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the values describe the file actually read even
    // if the path was replaced in the meantime.
    if (fstat(fd, &st) != 0) {
        close(fd);
        CORE_ERR(TLIBC_ERR_IO);
        return false;
    }
    if (gCachedPath == path && SameFile(st, gCache)) {
        close(fd);
        return true;
    }
    std::string data;
    char block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) { data.append(block, static_cast<std::size_t>(n)); }
    close(fd);
    if (n < 0) {
        CORE_ERR(TLIBC_ERR_IO);
        return false;
    }
    Parsed parsed;
    // These values were taken before the reading began, so a change made during it shows up as a
    // difference at the next call and leads to a new parse.
    parsed.dev = st.st_dev;
    parsed.ino = st.st_ino;
    parsed.size = st.st_size;
    parsed.mtime = st.st_mtim;
    Section *current = nullptr;
    std::string_view rest(data);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline is still handled: substr takes everything up to the end
        // and rest becomes empty.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') { line.remove_suffix(1); }
        std::string name;
        if (HeaderName(line, &name)) {
            // emplace does nothing for a name already present, so the first of several equal
            // sections wins lookups. It must run before the push, while the size is still the new
            // section's index, and before name is moved away.
            parsed.first.emplace(Lower(name), parsed.sections.size());
            parsed.sections.push_back({std::move(name), {}});
            // The push may have moved the vector's storage, so the pointer is taken again after
            // each one.
            current = &parsed.sections.back();
            continue;
        }
        std::size_t eq = line.find('=');
        // Lines before the first header and lines without an equals sign are skipped without an
        // error.
        if (current == nullptr || eq == std::string_view::npos) { continue; }
        std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) { continue; }
        // Only the key is trimmed. "a = b" is stored as key "a" and value " b", and later equals
        // signs belong to the value.
        current->pairs.emplace_back(std::string(key), std::string(line.substr(eq + 1)));
    }
    // The cache is replaced only after a complete read, so a failed one leaves the previous parse
    // usable.
    gCachedPath = path;
    gCache = std::move(parsed);
    return true;
}

bool HasAny(std::string_view s, const char *chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

extern "C" {

// Appends the names in file order, repeated ones included, and returns how many were added. After
// a failed push the names already added stay in the list.
TOVU_CORE_API int TLIBCFileEnumSection(const char *szPath, PSZLIST *ppList) {
    if (szPath == nullptr || ppList == nullptr || *ppList == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!Load(szPath)) { return -1; }
        int n = 0;
        for (const auto &s : gCache.sections) {
            if (TLIBCSzListPush(ppList, s.name.c_str()) < 0) { return -1; }
            ++n;
        }
        return n;
    } catch (const std::bad_alloc &) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
}

// Returns the number of pairs read, which can exceed the entries stored: "a=1" and "A=2" count as
// 2 but leave one entry with value 2. A result of 0 means either an empty section or a missing
// one, and only the missing one sets TLIBC_ERR_NOT_FOUND. Entries already in the hash stay unless
// a key matches.
TOVU_CORE_API int TLIBCFileGetSection(const char *szPath, const char *szName, PSZHASH *ppHash) {
    if (szPath == nullptr || szName == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!Load(szPath)) { return -1; }
        auto it = gCache.first.find(Lower(szName));
        if (it == gCache.first.end()) {
            CORE_ERR(TLIBC_ERR_NOT_FOUND);
            return 0;
        }
        int n = 0;
        for (const auto &kv : gCache.sections[it->second].pairs) {
            if (TLIBCSzHashSetValue(ppHash, kv.first.c_str(), kv.second.c_str()) != 0) { return -1; }
            ++n;
        }
        return n;
    } catch (const std::bad_alloc &) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
}

// Returns 1 once the section is appended. The checks come before the file is opened, so a refused
// section neither creates nor changes it. Existing sections of the same name are not looked for.
TOVU_CORE_API int TLIBCFileAddSection(const char *szPath, const char *szName, const SzHash *pHash, int nFlags) {
    (void)nFlags;
    if (szPath == nullptr || szName == nullptr || pHash == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::string_view name(szName);
        // Refuse whatever would read back differently, or let a value open a section of its own.
        if (HasAny(name, "]\r\n")) {
            CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        std::string text;
        text.reserve(name.size() + 3);
        text.push_back('[');
        text.append(name);
        text.append("]\n");
        PSZLIST keys = TLIBCSzListAlloc(1024);
        if (keys == nullptr) { return -1; }
        int nKeys = TLIBCSzHashEnumKey(pHash, &keys);
        bool ok = nKeys >= 0;
        for (int i = 0; ok && i < keys->nItem; ++i) {
            // The view borrows the list's string, which is NUL-terminated, so key.data() can serve
            // as a C string; it must not be used once keys is freed.
            std::string_view key(TLIBCSzListGet(keys, i));
            const char *value = TLIBCSzHashGetValue(pHash, key.data());
            // Each test matches a parsing rule in Load. A key "a=b" with value "c" would come back
            // as "a" with "b=c", a leading bracket could read as a header, outer blanks would be
            // trimmed off, and a line break in a value would start a new line.
            if (value == nullptr || key.empty() || HasAny(key, "=\r\n") || key.front() == '[' ||
                IsBlank(key.front()) || IsBlank(key.back()) || HasAny(value, "\r\n")) {
                ok = false;
                break;
            }
            text.append(key).append("=").append(value).append("\n");
        }
        TLIBCSzListFree(keys);
        if (!ok) {
            CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        std::lock_guard<std::mutex> lock(gMutex);
        int fd = open(szPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            CORE_ERR(TLIBC_ERR_IO);
            return -1;
        }
        std::string_view rest(text);
        // write may accept only part of the text, so the loop goes on with the remainder, and an
        // interrupted call is repeated.
        while (!rest.empty()) {
            ssize_t n = write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) { continue; }
            if (n <= 0) {
                close(fd);
                CORE_ERR(TLIBC_ERR_IO);
                return -1;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (close(fd) != 0) {
            CORE_ERR(TLIBC_ERR_IO);
            return -1;
        }
        // Makes the next Load read the file again, so the new section is seen.
        if (gCachedPath == szPath) { gCachedPath.clear(); }
        return 1;
    } catch (const std::bad_alloc &) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
}

// Unlike section lookups, this matches the key with its exact case, skips lines starting with a
// hash sign and trims the value. The first match wins. Returns 1 when found, 0 when the key is
// absent and -1 on error.
TOVU_CORE_API int TLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int nSize, int nFlags) {
    (void)nFlags;
    if (szPath == nullptr || szKey == nullptr || szBuf == nullptr || nSize < 1) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::ifstream in(szPath);
    if (!in) {
        CORE_ERR(TLIBC_ERR_IO);
        return -1;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::string_view t = Trim(line);
        if (t.empty() || t.front() == '#') { continue; }
        std::size_t eq = t.find('=');
        if (eq == std::string_view::npos || Trim(t.substr(0, eq)) != szKey) { continue; }
        std::string_view value = Trim(t.substr(eq + 1));
        // The size test keeps a lone quote character from being taken as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // A long value is cut to fit and still reported as found: with nSize 4, "hello" becomes
        // "hel".
        std::size_t n = value.size() < static_cast<std::size_t>(nSize) - 1 ? value.size() : static_cast<std::size_t>(nSize) - 1;
        std::memcpy(szBuf, value.data(), n);
        szBuf[n] = '\0';
        return 1;
    }
    CORE_ERR(TLIBC_ERR_NOT_FOUND);
    return 0;
}

// True for anything stat can reach, directories included; a dangling symbolic link gives 0. No
// error is recorded.
TOVU_CORE_API int TLIBCFileExist(const char *szPath) {
    struct stat st {};
    return szPath != nullptr && stat(szPath, &st) == 0 ? 1 : 0;
}

// Looks only at the first non-blank character, so "[abc" counts as a section here although
// TLIBCIFileMatchSection finds no name in it.
TOVU_CORE_API int TLIBCIFileIsSection(const char *szLine, int nLength) {
    if (szLine == nullptr || nLength < 1) { return 0; }
    for (int i = 0; i < nLength && szLine[i] != '\0'; ++i) {
        if (!IsBlank(szLine[i])) { return szLine[i] == '[' ? 1 : 0; }
    }
    return 0;
}

TOVU_CORE_API int TLIBCIFileMatchSection(const char *szLine, int nLength, const char *szName) {
    if (szLine == nullptr || szName == nullptr || nLength < 1) { return 0; }
    // The line need not be NUL-terminated; reading stops at nLength or at a NUL, whichever comes
    // first.
    std::size_t len = strnlen(szLine, static_cast<std::size_t>(nLength));
    std::string name;
    try {
        if (!HeaderName(std::string_view(szLine, len), &name)) { return 0; }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return Lower(name) == Lower(szName) ? 1 : 0;
}

}  // extern "C"
