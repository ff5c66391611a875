// The router's forwarding-table page as a table entry reads it: any page (a router's own text)
// and any entry (a model's) must be read without a crash, every row within the limits the road
// relies on.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "routerdb/table_entry.h"

using tovufuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first line is the table entry, the rest the page.
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::size_t nl = text.find('\n');
    std::string_view entry = text.substr(0, nl);
    std::string_view page = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    tovu::TablePattern pattern;
    std::string why;
    if (!tovu::ReadTablePattern(entry, &pattern, &why)) {
        Check(!why.empty(), "refused without a reason");
        return 0;
    }
    Check(pattern.texts.size() == pattern.variables.size() + 1, "texts and variables out of step");
    for (const tovu::TableRow &row : tovu::ReadTableRows(pattern, page)) {
        Check(row.values.size() == pattern.variables.size(), "a row without a value per variable");
        for (const std::string &v : row.values) {
            Check(v.size() <= 1023, "a value beyond 1023 bytes");
            Check(v.find(pattern.texts[0]) == std::string::npos, "a value holding the start of a row");
        }
    }
    return 0;
}
