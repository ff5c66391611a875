// Reads the value of a named input field out of a saved router page. Router pages are often
// sloppy HTML, so this is a forgiving line scanner, not a parser: a tag must open and close on
// one line, and attributes are "name=value" with optional quotes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Position of the ">" that ends the tag opened just before from, or npos when the line ends
// first. Quotes hide ">"; inside them a backslash hides the next character.
std::size_t TagEnd(std::string_view line, std::size_t from) {
    char quote = '\0';
    for (std::size_t i = from; i < line.size(); ++i) {
        char c = line[i];
        if (quote != '\0') {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = '\0';
            }
        } else if (IsQuote(c)) {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return npos;
}

// Cuts the attribute text into "name=value" tokens; what never reaches a value is dropped.
int SplitTokens(std::string_view text, PSZLIST *tokens) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        std::size_t eq = text.find('=', pos);
        if (eq == npos) { break; }
        std::size_t v = eq + 1;
        while (v < text.size() && IsBlank(text[v])) { ++v; }
        if (v >= text.size()) { break; }
        std::size_t end = npos;  // one past the token
        std::size_t next = npos;
        if (IsQuote(text[v])) {
            for (std::size_t i = v + 1; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    ++i;
                } else if (text[i] == text[v]) {
                    end = i + 1;
                    next = i + 2;  // the character after the closing quote goes with it
                    break;
                }
            }
        } else {
            for (std::size_t i = v; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    ++i;
                } else if (IsBlank(text[i]) || text[i] == '/') {
                    end = i;
                    next = i + 1;
                    break;
                }
            }
        }
        if (end == npos || end > text.size()) {
            end = text.size();
            next = text.size();
        }
        std::string token(text.substr(start, end - start));
        if (TLIBCSzListPush(tokens, token.c_str()) < 0) { return -1; }
        pos = next;
    }
    return 0;
}

int PairParse(std::string_view text, PSZLIST *tokens) {
    *tokens = tovu::NewList(512);
    if (*tokens == nullptr) {
        PF_ERR("Bad parameter");
        // The attribute text stays out of the log: a page may carry the password in a value.
        PF_ERR("WebpagePairParse fail string=[%s]", "(withheld)");
        return -1;
    }
    return SplitTokens(text, tokens);
}

int KeyValueParse(std::string_view text, tovu::HashHolder &table) {
    table.reset(TLIBCSzHashAlloc(512));
    tovu::ListHolder pair(tovu::NewList(2));
    if (!table || !pair) {
        PF_ERR("NULL parameter");
        PF_ERR("WebpageKeyValueParse fail string = [%s]", "(withheld)");
        return -1;
    }
    tovu::ListHolder tokens;
    if (PairParse(text, tokens.addr()) != 0) {
        PF_ERR("WebpageKeyValueParse fail string = [%s]", "(withheld)");
        return -1;
    }
    for (int i = 0; i < tokens->nItem; ++i) {
        if (TLIBCStrSepPair(TLIBCSzListGet(tokens.get(), i), pair.addr()) != 0 || pair->nItem < 2) { continue; }
        std::string key = TLIBCSzListGet(pair.get(), 0);
        std::string value = TLIBCSzListGet(pair.get(), 1);
        TLIBCStrCaseLower(key.data(), 0, 0, 0);
        if (!value.empty() && IsQuote(value[0])) { value = value.size() >= 2 ? value.substr(1, value.size() - 2) : ""; }
        if (TLIBCSzHashSetValue(table.addr(), key.c_str(), value.c_str()) < 0) { PF_DEBUG("TLIBCSzHashSetValue falied"); }
    }
    return 0;
}

// 1 with the value in out, 0 when no tag of the line matches, -1 on failure.
int ScanLine(std::string_view line, const char *name, char *out, int size) {
    std::size_t pos = 0;
    while (true) {
        std::size_t open = line.find('<', pos);
        if (open == npos) { return 0; }
        std::size_t close = TagEnd(line, open + 1);
        if (close == npos) { return 0; }
        pos = close + 1;
        std::string tag(line.substr(open + 1, close - open - 1));
        if (TLIBCStrTrimSpace(tag.data(), 0) != 0) {
            PF_ERR("String parse error");
            PF_ERR("WebpageInputParse Fail");
            return -1;
        }
        tag.resize(std::strlen(tag.c_str()));
        if (!(tovu::StartsWithNoCase(tag, "input ") || tovu::StartsWithNoCase(tag, "input\t"))) { continue; }
        tovu::HashHolder table;
        if (KeyValueParse(std::string_view(tag).substr(6), table) != 0) {
            PF_ERR("WebpageInputParse Fail");
            return -1;
        }
        const char *tagName = TLIBCSzHashGetValue(table.get(), "name");
        const char *value = TLIBCSzHashGetValue(table.get(), "value");
        if (tagName == nullptr || value == nullptr || !tovu::EqualsNoCase(tagName, name)) { continue; }
        std::size_t length = std::strlen(value);
        if (size < 0 || static_cast<std::size_t>(size) < length + 1) {
            PF_ERR("Buffer too small");
            PF_ERR("WebpageInputParse Fail");
            return -1;
        }
        std::memcpy(out, value, length + 1);
        return 1;
    }
}

}  // namespace

extern "C" int WebpageInputGet(const char *szPath, const char *szName, char *szOut, int nSize) noexcept {
    if (szPath == nullptr || szName == nullptr || szOut == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    tovu::FileHolder file(std::fopen(szPath, "re"));
    if (!file) {
        PF_ERR("Failed to open file. reason:[%m]");
        return -1;
    }
    tovu::CharsHolder buffer;
    std::size_t capacity = 0;
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int {
        while (true) {
            char *raw = buffer.release();
            ssize_t n = getline(&raw, &capacity, file.get());
            buffer.reset(raw);
            if (n < 0) { return 0; }
            int found = ScanLine(std::string_view(raw, static_cast<std::size_t>(n)), szName, szOut, nSize);
            if (found != 0) { return found; }
        }
    });
}
