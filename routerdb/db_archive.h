// What a router database archive may hold, checked from its tar headers before anything of it
// is unpacked, and checked again on the unpacked tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovu {

// The one folder at the top of every archive, and what it may hold.
inline constexpr char kReleaseRoot[] = "release";
inline constexpr char kReleaseTree[] = "routerdb";
inline constexpr char kReleaseVersion[] = "routerdb_version";
inline constexpr char kReleaseSdk[] = "routersdk_version";
inline constexpr char kReleaseUpnp[] = "router_upnp.db";

struct ArchiveLimits {
    std::uint64_t maxBytes;  // all member contents together
    std::uint64_t maxEntries;  // files and folders
    long deadlineMs;  // NowMs scale
};

struct ArchiveListing {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::string versionFile;  // contents of release/routerdb_version
    bool hasVersion = false;
    bool hasTree = false;
};

// Reads the gzip-compressed tar archive at path (through /bin/gzip) and accepts it only when
// every member is a plain file or folder below release/ with a sane name and mode, within the
// limits. False with the reason in *why.
bool ListArchive(const std::string &path, const ArchiveLimits &limits, ArchiveListing *out, std::string *why);

// The same checks over an uncompressed tar stream in memory (deadlineMs is not looked at).
bool ListTarStream(std::string_view tar, const ArchiveLimits &limits, ArchiveListing *out, std::string *why);

// Walks an unpacked tree without following links: only folders and singly linked regular files
// may be there, at most the listed count and bytes; modes become 0755 and 0644.
bool SettleUnpackedTree(const std::string &dir, const ArchiveListing &listing, std::string *why);

}  // namespace tovu
