/*
 * Fills fixed buffers, compares names without regard to case, and turns text into numbers, percent
 * codes and per-process file names. The functions keep no state between calls and need no order.
 * Number reading is layered: ScanIntPair steps through its text with ScanInt, which finds where a
 * number ends and leaves the value and its clamping to ParseLeadingInt.
 */
#include "lib/internal/text.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/internal/holders.h"

namespace tovu {

std::size_t CopyFixed(char *dst, std::size_t size, std::string_view src) {
    if (dst == nullptr || size == 0) { return 0; }
    // One byte is kept back for the terminator: with size 4, "abcdef" gives n = 3 and dst holds
    // "abc".
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    // An empty view may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) { std::memcpy(dst, src.data(), n); }
    dst[n] = '\0';
    return n;
}

int FormatFixed(char *dst, std::size_t size, const char *fmt, ...) {
    if (dst == nullptr || size == 0) { return 0; }
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(dst, size, fmt, args);
    va_end(args);
    // After an encoding error the buffer's contents cannot be relied on, so it becomes an empty
    // string; the caller still gets the negative result.
    if (n < 0) { dst[0] = '\0'; }
    return n;
}

// ASCII letters only: the names compared are the library's and the scripts', never the locale's.
static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) { return false; }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) { return false; }
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ParseLeadingInt(std::string_view text, int *out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) { ++i; }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) { return false; }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value one above INT_MAX keeps a long run of digits from overflowing, yet
        // lets "-2147483648" come out exactly as INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1) { value = static_cast<long long>(INT_MAX) + 1; }
    }
    if (negative) { value = -value; }
    if (value > INT_MAX) { value = INT_MAX; }
    if (value < INT_MIN) { value = INT_MIN; }
    if (out != nullptr) { *out = static_cast<int>(value); }
    return true;
}

// One "%d" conversion at text[*pos]: blanks, optional sign, digits. Advances *pos past it.
static bool ScanInt(std::string_view text, std::size_t *pos, int *out) {
    std::size_t i = *pos;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) { ++i; }
    std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) { ++i; }
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) { return false; }
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) { ++i; }
    if (!ParseLeadingInt(text.substr(start, i - start), out)) { return false; }
    *pos = i;
    return true;
}

int ScanIntPair(std::string_view text, int *first, int *second) {
    std::size_t pos = 0;
    int a = 0;
    if (!ScanInt(text, &pos, &a)) { return 0; }
    if (first != nullptr) { *first = a; }
    // The dash must follow the first number directly: "80-90" gives 2, "80 -90" gives 1. Blanks or
    // a sign after the dash are taken by ScanInt.
    if (pos >= text.size() || text[pos] != '-') { return 1; }
    ++pos;
    int b = 0;
    if (!ScanInt(text, &pos, &b)) { return 1; }
    if (second != nullptr) { *second = b; }
    return 2;
}

std::string TempPathFor(std::string_view path) {
    std::string s(path);
    s += '.';
    s += std::to_string(static_cast<long>(getpid()));
    return s;
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Bytes are taken as unsigned, since a negative char would be out of range for isalnum and
    // would index before kHex. A space (0x20) becomes "%20".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace tovu
