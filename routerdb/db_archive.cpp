#include "routerdb/db_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "lib/internal/child_process.h"
#include "lib/internal/paths.h"

namespace tovu {

namespace {

constexpr std::size_t kBlock = 512;
// GNU long names and pax records are small in any honest archive.
constexpr std::uint64_t kMaxMetaSize = 64 * 1024;
constexpr std::uint64_t kMaxVersionFile = 4096;

// Pulls exact amounts out of the decompressor's output within the caller's deadline, or out of
// a tar stream in memory.
class Input {
public:
    explicit Input(BoundedChild &child) : child_(&child) {}
    explicit Input(std::string_view memory) : memory_(memory) {}

    bool Exact(char *dst, std::size_t n) {
        while (n > 0) {
            if (pos_ == len_) {
                ssize_t got = Fill();
                if (got <= 0) {
                    timedOut_ = got < 0 && errno == ETIMEDOUT;
                    return false;
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(got);
            }
            std::size_t take = n < len_ - pos_ ? n : len_ - pos_;
            if (dst != nullptr) {
                std::memcpy(dst, buf_ + pos_, take);
                dst += take;
            }
            pos_ += take;
            n -= take;
        }
        return true;
    }

    // Reads a member's data (padded to whole blocks), keeping at most keep bytes of it.
    bool Data(std::uint64_t size, std::string *kept, std::uint64_t keep) {
        std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        char chunk[8192];
        std::uint64_t done = 0;
        while (done < padded) {
            std::size_t step = padded - done < sizeof chunk ? static_cast<std::size_t>(padded - done) : sizeof chunk;
            if (!Exact(chunk, step)) { return false; }
            if (kept != nullptr && done < size && done < keep) {
                std::uint64_t useful = size - done < step ? size - done : step;
                kept->append(chunk, static_cast<std::size_t>(useful));
            }
            done += step;
        }
        return true;
    }

    bool timedOut() const { return timedOut_; }

private:
    ssize_t Fill() {
        if (child_ != nullptr) { return child_->Read(buf_, sizeof buf_); }
        std::size_t n = memory_.size() < sizeof buf_ ? memory_.size() : sizeof buf_;
        std::memcpy(buf_, memory_.data(), n);
        memory_.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }

    BoundedChild *child_ = nullptr;
    std::string_view memory_;
    char buf_[65536];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool timedOut_ = false;
};

// Octal as tar writes it (blanks or NULs around), or GNU's base-256 for large values.
bool ParseNumber(const char *field, std::size_t width, std::uint64_t *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(field);
    std::uint64_t value = 0;
    if ((p[0] & 0x80) != 0) {
        if (p[0] == 0xff) { return false; }  // negative
        value = p[0] & 0x7f;
        for (std::size_t i = 1; i < width; ++i) {
            if (value > (UINT64_MAX >> 9)) { return false; }
            value = (value << 8) | p[i];
        }
        *out = value;
        return true;
    }
    std::size_t i = 0;
    while (i < width && p[i] == ' ') { ++i; }
    bool digits = false;
    for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 4)) { return false; }
        value = value * 8 + (p[i] - '0');
        digits = true;
    }
    for (; i < width; ++i) {
        if (p[i] != ' ' && p[i] != '\0') { return false; }
    }
    *out = digits ? value : 0;
    return true;
}

bool ChecksumMatches(const char *h) {
    std::uint64_t stored = 0;
    if (!ParseNumber(h + 148, 8, &stored)) { return false; }
    long unsignedSum = 0;
    long signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        bool inField = i >= 148 && i < 156;
        unsignedSum += inField ? ' ' : static_cast<unsigned char>(h[i]);
        signedSum += inField ? ' ' : static_cast<signed char>(h[i]);
    }
    return static_cast<long>(stored) == unsignedSum || static_cast<long>(stored) == signedSum;
}

std::string Field(const char *p, std::size_t width) { return std::string(p, strnlen(p, width)); }

// Extended header records ("LEN key=value\n"); only keys that cannot change what a member is.
bool ParsePax(const std::string &data, std::string *path, std::string *size, std::string *why) {
    static const std::set<std::string_view> kHarmless = {"mtime", "atime", "ctime", "uid",
                                                         "gid",   "uname", "gname"};
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t space = data.find(' ', pos);
        if (space == std::string::npos) { break; }
        std::size_t len = 0;
        for (std::size_t i = pos; i < space; ++i) {
            if (data[i] < '0' || data[i] > '9' || len > data.size()) {
                *why = "a damaged extended header";
                return false;
            }
            len = len * 10 + static_cast<std::size_t>(data[i] - '0');
        }
        if (len <= space - pos || pos + len > data.size() || data[pos + len - 1] != '\n') {
            *why = "a damaged extended header";
            return false;
        }
        std::string record = data.substr(space + 1, pos + len - 1 - (space + 1));
        std::size_t eq = record.find('=');
        if (eq == std::string::npos) {
            *why = "a damaged extended header";
            return false;
        }
        std::string key = record.substr(0, eq);
        if (key == "path") {
            *path = record.substr(eq + 1);
        } else if (key == "size") {
            *size = record.substr(eq + 1);
        } else if (kHarmless.count(key) == 0) {
            *why = "an extended header with the key '" + key + "' (links, sparse files and attributes are not allowed)";
            return false;
        }
        pos += len;
    }
    if (pos != data.size() && data.find_first_not_of('\0', pos) != std::string::npos) {
        *why = "a damaged extended header";
        return false;
    }
    return true;
}

const char *KindName(char type) {
    switch (type) {
        case '1': return "a hard link";
        case '2': return "a symbolic link";
        case 'K': return "a link with a long target";
        case '3': return "a character device";
        case '4': return "a block device";
        case '6': return "a FIFO";
        case '7': return "a contiguous file";
        case 'S': return "a sparse file";
        case 'g': return "a global extended header";
        case 'V': return "a volume label";
        case 'M': return "a multi-volume part";
        case 'D': return "a dump folder";
        default: return nullptr;
    }
}

// A relative name of plain components inside release/, at a place the layout allows.
bool CheckName(std::string name, bool isDir, std::string *why) {
    if (isDir && name.size() > 1 && name.back() == '/') { name.pop_back(); }
    if (name.empty()) {
        *why = "a member without a name";
        return false;
    }
    if (name.front() == '/') {
        *why = "the absolute name '" + name + "'";
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            *why = "a name with control characters";
            return false;
        }
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            *why = "the name '" + name + "' that climbs out with '..'";
            return false;
        }
        if (part.empty() || part == ".") {
            *why = "the odd name '" + name + "'";
            return false;
        }
        parts.push_back(part);
        if (slash == std::string::npos) { break; }
        start = slash + 1;
    }
    if (parts[0] != kReleaseRoot) {
        *why = "'" + name + "' outside the one folder " + kReleaseRoot + "/";
        return false;
    }
    if (parts.size() == 1 && !isDir) {
        *why = std::string("a file where the folder ") + kReleaseRoot + "/ belongs";
        return false;
    }
    if (parts.size() == 2) {
        bool tree = parts[1] == kReleaseTree;
        bool file = parts[1] == kReleaseVersion || parts[1] == kReleaseSdk || parts[1] == kReleaseUpnp;
        if ((tree && !isDir) || (file && isDir) || (!tree && !file)) {
            *why = "the unexpected member '" + name + "'";
            return false;
        }
    }
    if (parts.size() > 2 && parts[1] != kReleaseTree) {
        *why = "the unexpected member '" + name + "'";
        return false;
    }
    return true;
}

std::string Canonical(std::string name) {
    while (name.size() > 1 && name.back() == '/') { name.pop_back(); }
    return name;
}

}  // namespace

namespace {

enum class Parsed { kSound, kRefused, kEnded };

// The members of a tar stream, up to its end marker; kEnded when the stream stops before it.
Parsed ParseTar(Input &in, const ArchiveLimits &limits, ArchiveListing *out, std::string *why) {
    ArchiveListing listing;
    std::set<std::string> seen;
    std::string longName;
    std::string paxPath;
    std::string paxSize;
    bool haveLong = false;
    bool havePax = false;
    char h[kBlock];
    for (;;) {
        if (!in.Exact(h, kBlock)) {
            if (in.timedOut()) {
                *why = "it could not be read within the time limit";
                return Parsed::kRefused;
            }
            *why = "it ends before its end marker";
            return Parsed::kEnded;
        }
        bool zero = true;
        for (char c : h) { zero = zero && c == '\0'; }
        if (zero) { break; }
        if (!ChecksumMatches(h)) {
            *why = "a damaged tar header";
            return Parsed::kRefused;
        }
        bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
        bool gnu = std::memcmp(h + 257, "ustar  \0", 8) == 0;
        if (!posix && !gnu) {
            *why = "a tar header of an unknown format";
            return Parsed::kRefused;
        }
        char type = h[156];
        std::uint64_t size = 0;
        if (!ParseNumber(h + 124, 12, &size)) {
            *why = "a damaged tar header";
            return Parsed::kRefused;
        }
        if (type == 'L' || type == 'x') {
            // One of each per member, or a stream of headers alone could run on without limit.
            if (size > kMaxMetaSize || (type == 'L' ? haveLong : havePax)) {
                *why = "an oversized or repeated long-name or extended header";
                return Parsed::kRefused;
            }
            std::string data;
            if (!in.Data(size, &data, size)) {
                *why = "it ends inside a header";
                return Parsed::kRefused;
            }
            if (type == 'L') {
                longName = data.substr(0, strnlen(data.c_str(), data.size()));
                haveLong = true;
            } else {
                paxPath.clear();
                paxSize.clear();
                if (!ParsePax(data, &paxPath, &paxSize, why)) { return Parsed::kRefused; }
                havePax = true;
            }
            continue;
        }
        if (const char *kind = KindName(type)) {
            *why = std::string(kind) + " ('" + Field(h, 100) + "')";
            return Parsed::kRefused;
        }
        bool isDir = type == '5';
        if (type != '0' && type != '\0' && !isDir) {
            *why = std::string("a member of the unknown kind '") + type + "'";
            return Parsed::kRefused;
        }
        std::string name = Field(h, 100);
        if (posix && h[345] != '\0') { name = Field(h + 345, 155) + "/" + name; }
        if (haveLong) { name = longName; }
        if (havePax && !paxPath.empty()) { name = paxPath; }
        if (havePax && !paxSize.empty()) {
            if (paxSize.find_first_not_of("0123456789") != std::string::npos || paxSize.size() > 18) {
                *why = "a damaged extended header";
                return Parsed::kRefused;
            }
            size = std::stoull(paxSize);
        }
        haveLong = havePax = false;
        std::uint64_t mode = 0;
        if (!ParseNumber(h + 100, 8, &mode)) {
            *why = "a damaged tar header";
            return Parsed::kRefused;
        }
        if (!CheckName(name, isDir, why)) { return Parsed::kRefused; }
        name = Canonical(name);
        if ((mode & 07000) != 0) {
            *why = "the setuid, setgid or sticky mode of '" + name + "'";
            return Parsed::kRefused;
        }
        if ((mode & 0002) != 0) {
            *why = "the world-writable mode of '" + name + "'";
            return Parsed::kRefused;
        }
        if (!seen.insert(name).second) {
            *why = "'" + name + "' twice";
            return Parsed::kRefused;
        }
        if (++listing.entries > limits.maxEntries) {
            *why = "more than " + std::to_string(limits.maxEntries) + " files and folders";
            return Parsed::kRefused;
        }
        if (isDir) {
            if (size != 0) {
                *why = "the folder '" + name + "' with contents in its header";
                return Parsed::kRefused;
            }
            if (name == std::string(kReleaseRoot) + "/" + kReleaseTree) { listing.hasTree = true; }
            continue;
        }
        ++listing.files;
        if (size > limits.maxBytes - listing.bytes) {
            *why = "contents of more than " + std::to_string(limits.maxBytes) + " bytes";
            return Parsed::kRefused;
        }
        listing.bytes += size;
        bool version = name == std::string(kReleaseRoot) + "/" + kReleaseVersion;
        if (version && size > kMaxVersionFile) {
            *why = std::string("an oversized ") + kReleaseVersion;
            return Parsed::kRefused;
        }
        if (!in.Data(size, version ? &listing.versionFile : nullptr, kMaxVersionFile)) {
            *why = in.timedOut() ? "it could not be read within the time limit" : "it ends inside '" + name + "'";
            return Parsed::kRefused;
        }
        if (version) { listing.hasVersion = true; }
        if (name.rfind(std::string(kReleaseRoot) + "/" + kReleaseTree + "/", 0) == 0) { listing.hasTree = true; }
    }
    *out = std::move(listing);
    return Parsed::kSound;
}

}  // namespace

bool ListArchive(const std::string &path, const ArchiveLimits &limits, ArchiveListing *out, std::string *why) {
    BoundedChild gzip;
    ChildOptions o;
    o.deadlineMs = limits.deadlineMs;
    o.pipeOutput = true;
    if (!gzip.Start({paths::kGzip, "-dc", "--", path}, o)) {
        *why = std::string("cannot start ") + paths::kGzip;
        return false;
    }
    Input in(gzip);
    Parsed parsed = ParseTar(in, limits, out, why);
    if (parsed == Parsed::kEnded && !gzip.Finish().Ok()) { *why = "it is not a gzip-compressed archive"; }
    // Whatever follows the end marker is never unpacked; the decompressor need not finish it, and
    // ends with the holder.
    return parsed == Parsed::kSound;
}

bool ListTarStream(std::string_view tar, const ArchiveLimits &limits, ArchiveListing *out, std::string *why) {
    Input in(tar);
    return ParseTar(in, limits, out, why) == Parsed::kSound;
}

bool SettleUnpackedTree(const std::string &dir, const ArchiveListing &listing, std::string *why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            *why = "cannot look at " + path;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (chmod(path.c_str(), 0755) != 0) {
                *why = "cannot set the mode of " + path;
                return false;
            }
            continue;
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
            *why = "the unpacked tree holds something that is not a plain file or folder: " + path;
            return false;
        }
        ++files;
        bytes += static_cast<std::uint64_t>(st.st_size);
        if (chmod(path.c_str(), 0644) != 0) {
            *why = "cannot set the mode of " + path;
            return false;
        }
    }
    if (ec) {
        *why = "cannot walk the unpacked tree: " + ec.message();
        return false;
    }
    if (files != listing.files || bytes != listing.bytes) {
        *why = "the unpacked tree differs from the archive's listing";
        return false;
    }
    return true;
}

}  // namespace tovu
