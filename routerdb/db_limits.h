// What an appliance takes of a database release when its defaults file says nothing else. The
// update reads its limits with these as the defaults, and a publisher checks a release against
// them before any appliance refuses it.
#pragma once

#include <cstdint>

namespace tovu {

struct DbLimit {
    const char *key;        // in /etc.defaults/tovuinfo.conf
    std::uint64_t value;    // its default
    const char *what;       // what it counts, for a message
};

// Sized for a database of at least 10,000 models of a few files each.
inline constexpr DbLimit kDbMaxArchive{"routerdb_max_archive", 64ull << 20, "bytes of routerdb2.tgz"};
inline constexpr DbLimit kDbMaxUnpacked{"routerdb_max_unpacked", 256ull << 20, "bytes of all files once unpacked"};
inline constexpr DbLimit kDbMaxFiles{"routerdb_max_files", 100000, "files and folders"};

}  // namespace tovu
