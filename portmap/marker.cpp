// The mark our IGD mappings carry in their description, which names this appliance: an IGD lists
// every LAN host's mappings, and two appliances of this kind on one LAN must never take each
// other's, while a lost record must never hide one of ours, whatever host it maps to.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <openssl/evp.h>

#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr std::size_t kIdLength = 8;
const std::string kOldMark = std::string(kMarker) + " rule ";

std::string FirstLine(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool IsHex(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A machine without a machine id gets one of ours, made once.
std::string StoredRandomId() {
    std::string id = FirstLine(paths::kApplianceId);
    if (id.size() == kIdLength && IsHex(id)) { return id; }
    unsigned char raw[kIdLength / 2];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) { return {}; }
    char hex[kIdLength + 1] = {};
    for (std::size_t i = 0; i < sizeof raw; ++i) { std::snprintf(hex + 2 * i, 3, "%02x", raw[i]); }
    const std::string temp = std::string(paths::kApplianceId) + "." + std::to_string(getpid());
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    const std::string line = std::string(hex) + "\n";
    bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    if (fd >= 0) { close(fd); }
    // link, not rename: two first runs at once agree on the one that came first.
    if (!ok || (link(temp.c_str(), paths::kApplianceId) != 0 && errno != EEXIST)) {
        PF_ERR("cannot keep this appliance's id in %s: %m", paths::kApplianceId);
    }
    unlink(temp.c_str());
    std::string kept = FirstLine(paths::kApplianceId);
    return kept.size() == kIdLength && IsHex(kept) ? kept : std::string(hex);
}

}  // namespace

std::string ApplianceId() {
    std::string machine = FirstLine(paths::kMachineId);
    if (machine.size() < 16 || !IsHex(machine)) { return StoredRandomId(); }
    // Not the machine id itself: every LAN host can read the router's list.
    const std::string seed = "tovu-portforward appliance " + machine;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr) != 1) { return StoredRandomId(); }
    char hex[kIdLength + 1] = {};
    for (std::size_t i = 0; i < kIdLength / 2; ++i) { std::snprintf(hex + 2 * i, 3, "%02x", digest[i]); }
    return hex;
}

std::string Description(const std::string &appliance, const std::string &rule) {
    // Plain characters only: routers show it in their own lists as it is, and it is matched back.
    std::string d = std::string(kMarker) + " " + appliance + " rule " + rule;
    for (char &c : d) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(" ._-:", c) == nullptr) { c = '_'; }
    }
    if (d.size() > 63) { d.resize(63); }
    return d;
}

Mark MarkOf(const std::string &description, const std::string &appliance) {
    if (description.compare(0, kOldMark.size(), kOldMark) == 0) { return Mark::Earlier; }
    const std::string prefix = std::string(kMarker) + " ";
    if (description.compare(0, prefix.size(), prefix) != 0) { return Mark::None; }
    std::string id = description.substr(prefix.size(), kIdLength);
    if (id.size() != kIdLength || !IsHex(id) || description.compare(prefix.size() + kIdLength, 6, " rule ") != 0) {
        return Mark::None;
    }
    return id == appliance ? Mark::Ours : Mark::Another;
}

bool OursByMark(const Mapping &listed, const std::string &appliance, const std::string &self, bool inRecord) {
    switch (MarkOf(listed.description, appliance)) {
    case Mark::Ours: return true;
    // Before appliances named themselves, ours were those for our own address or in our record.
    case Mark::Earlier: return listed.host == self || inRecord;
    default: return false;
    }
}

std::string RuleOfMark(const std::string &description) {
    std::size_t at = description.find(" rule ");
    return at == std::string::npos ? std::string() : description.substr(at + 6);
}

}  // namespace tovu::portmap
