// The listing that decides what of a signed database archive may be unpacked: any tar stream,
// GNU long names, extended headers and base-256 sizes included, must be judged without a
// crash, and what it accepts must be within the limits it was given.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "routerdb/db_archive.h"

using tovufuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const tovu::ArchiveLimits limits{1u << 20, 64, 0};
    tovu::ArchiveListing listing;
    std::string why;
    std::string_view tar(reinterpret_cast<const char *>(data), size);
    if (tovu::ListTarStream(tar, limits, &listing, &why)) {
        Check(listing.bytes <= limits.maxBytes, "accepted " + std::to_string(listing.bytes) + " bytes");
        Check(listing.entries <= limits.maxEntries, "accepted " + std::to_string(listing.entries) + " entries");
        Check(listing.files <= listing.entries, "more files than entries");
        Check(listing.versionFile.size() <= 4096, "kept an oversized version file");
        Check(!listing.hasVersion || listing.files > 0, "a version file without files");
    } else {
        Check(!why.empty(), "refused without a reason");
    }
    return 0;
}
