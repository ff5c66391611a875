#include "lib/internal/secret.h"

#include <cstring>

#include "lib/internal/text.h"

namespace tovu {

namespace {

std::string MaskOne(std::string_view text, const char *secret) {
    std::string_view s(secret);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(s, pos);
        if (hit == std::string_view::npos) { break; }
        out.append(text.substr(pos, hit - pos));
        // A fixed mask, so the log does not even tell the password's length.
        out.append("********");
        pos = hit + s.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

// The password is masked as it is and as it stands percent-encoded in a request line.
std::string MaskSecret(std::string_view text, const char *secret) {
    if (secret == nullptr || *secret == '\0') { return std::string(text); }
    std::string out = MaskOne(text, secret);
    std::string encoded = PercentEncode(secret);
    return encoded == secret ? out : MaskOne(out, encoded.c_str());
}

}  // namespace tovu
