// Text that a router or a LAN device supplied (mapping descriptions, addresses, names, page
// titles), made fit to print on a terminal or into a log line: any device on the LAN can put
// terminal escapes into a mapping's description. Header-only, so pfctl uses the same rule.
#pragma once

#include <string>
#include <string_view>

namespace tovu {

// text with control bytes (C0, DEL, and the C1 controls as UTF-8 encodes them) and bytes that
// are not part of well-formed UTF-8 written as \xNN. A backslash stays as it is, so text shown
// once is shown again unchanged.
inline std::string Shown(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, else 0.
        std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (n == 0 || i + n > text.size()) { n = 0; }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) { n = 0; }
        }
        if (n >= 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Overlong forms, surrogates and code points beyond U+10FFFF.
            if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
                (c == 0xf4 && c1 >= 0x90)) {
                n = 0;
            }
        }
        // U+0080..U+009F: CSI among them, which some terminals obey.
        if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) { n = 0; }
        if (n == 0) {
            if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                escape(c);
                escape(static_cast<unsigned char>(text[i + 1]));
                i += 2;
            } else {
                escape(c);
                ++i;
            }
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace tovu
