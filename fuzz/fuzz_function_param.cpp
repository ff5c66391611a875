// Call texts of module and flow lines: name(parameter, parameter, ...), the flow condition that
// reads them, and the split of a request line into address and query.
#include <cstring>
#include <memory>
#include <string>

#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string before = text;

    for (int max : {1, 4, 33}) {
        // Exactly max slots, so that a write past the last one is caught.
        std::unique_ptr<char[][1024]> slots(new char[static_cast<std::size_t>(max)][1024]);
        std::memset(slots.get(), 'Z', sizeof(char[1024]) * static_cast<std::size_t>(max));
        int n = TOVUPFGetFunctionParam(text.c_str(), slots.get(), max);
        Check(n >= -1 && n <= max, "parameter count out of range");
        for (int i = 0; i < n; ++i) {
            Check(std::memchr(slots[i], '\0', 1024) != nullptr, "parameter not terminated");
            Check(slots[i][0] != '\0', "an empty parameter was stored");
        }
        Check(text == before, "the call text was changed");
    }

    TOVUPFModuleFlowIfGreaterThan(text.c_str());
    Check(text == before, "the condition changed its line");

    for (int cut : {4096, 3}) {
        std::unique_ptr<char[]> address(new char[static_cast<std::size_t>(cut)]);
        std::unique_ptr<char[]> query(new char[static_cast<std::size_t>(cut)]);
        std::memset(address.get(), 0, static_cast<std::size_t>(cut));
        std::memset(query.get(), 0, static_cast<std::size_t>(cut));
        int rc = TOVUPFCGISplitUrlAndParam(text.c_str(), address.get(), cut, query.get(), cut);
        Check(rc == 0, "split refused a line");
        Check(std::memchr(address.get(), '\0', static_cast<std::size_t>(cut)) != nullptr, "address not terminated");
        Check(std::memchr(query.get(), '\0', static_cast<std::size_t>(cut)) != nullptr, "query not terminated");
    }
    return 0;
}
