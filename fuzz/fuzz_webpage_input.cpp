// Hidden input values read out of a fetched router page. Input: the wanted name on the first
// line, the page after it.
#include <cstring>
#include <memory>
#include <string_view>

#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) { return 0; }
    const std::string name(text.substr(0, eol));
    const std::string path = tovufuzz::WriteScratch("page.html", data + eol + 1, size - eol - 1);

    // The module's own size, and one small enough that real values do not fit.
    for (int outSize : {1024, 6}) {
        // Exactly outSize bytes, so that a write past the end is caught.
        std::unique_ptr<char[]> out(new char[outSize]);
        std::memset(out.get(), 'Z', static_cast<std::size_t>(outSize));
        int rc = WebpageInputGet(path.c_str(), name.c_str(), out.get(), outSize);
        Check(rc >= -1 && rc <= 1, "result out of range");
        if (rc == 1) {
            Check(std::memchr(out.get(), '\0', static_cast<std::size_t>(outSize)) != nullptr, "value not terminated");
        } else if (rc == 0) {
            for (int i = 0; i < outSize; ++i) { Check(out[i] == 'Z', "no match, yet the buffer was written"); }
        }
    }
    return 0;
}
