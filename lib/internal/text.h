// Small string helpers shared across the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovu {

// Copies src into dst of size bytes, cut to size - 1 characters and always terminated.
// Returns the number of characters copied. A size of 0 writes nothing.
std::size_t CopyFixed(char *dst, std::size_t size, std::string_view src);

// snprintf into dst of size bytes, cut to fit and always terminated (the cut is wanted, so the
// compiler's truncation warning does not apply). Returns the length the full text would have.
__attribute__((format(printf, 3, 4))) int FormatFixed(char *dst, std::size_t size, const char *fmt, ...);

// ASCII case-insensitive comparisons.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Reads a leading decimal integer as "%d" would (optional blanks and sign, then digits).
// Returns false when no digit follows; *out is then left alone.
bool ParseLeadingInt(std::string_view text, int *out);

// Reads "first-second" as sscanf's "%d-%d" does: returns how many of the two numbers were read
// (0, 1 or 2); a number not read leaves its variable alone. Values beyond int are clamped.
int ScanIntPair(std::string_view text, int *first, int *second);

// Calls take(item) for each non-empty item of a comma-separated text, as strtok would split it,
// until take returns false.
template <typename Take>
void ForEachCommaItem(std::string_view text, Take take) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) { comma = text.size(); }
        if (comma > pos && !take(text.substr(pos, comma - pos))) { return; }
        pos = comma + 1;
    }
}

// text with every byte but the unreserved ones (letters, digits, "-._~") as %XX, so that it
// stays one value in a query or form body.
std::string PercentEncode(std::string_view text);

// "%s.%d" of path and the process id.
std::string TempPathFor(std::string_view path);

}  // namespace tovu
