// Our record of the mappings we made, so that only our own stale mappings are ever removed and
// `pfctl keep` knows what to renew. A mapping is recorded as asked for before its request goes,
// and as granted once the router's answer is checked, so that a run killed at any moment leaves
// a record a later run can finish or undo.
//
// Format 2: a header line, then a line per mapping of TAB-separated key=value fields, values
// percent-encoded. Unknown keys are passed over and missing ones take their defaults, so a field
// added later needs no new format. Format 1 (ten fields in a fixed order, then the rule) is read
// as granted IPv4 mappings.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr const char *kDir = paths::kDbDir;
constexpr const char *kPath = paths::kPortmapState;
constexpr const char *kHeader1 = "# tovu-portforward mappings 1";
constexpr const char *kHeader2 = "# tovu-portforward mappings 2";
// Far beyond what any router holds of ours (a line is about 200 bytes).
constexpr off_t kMaxBytes = 4 << 20;

std::string Encode(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') { return c - '0'; }
    if (c >= 'A' && c <= 'F') { return c - 'A' + 10; }
    if (c >= 'a' && c <= 'f') { return c - 'a' + 10; }
    return -1;
}

std::string Decode(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = 0, lo = 0;
        if (text[i] == '%' && i + 2 < text.size() && (hi = HexDigit(text[i + 1])) >= 0 &&
            (lo = HexDigit(text[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

long long Number(const std::string &text) {
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' ? v : 0;
}

int Port(const std::string &text) {
    long long v = Number(text);
    return v >= 0 && v <= 65535 ? static_cast<int>(v) : 0;
}

// The record's text as it lies, when it is a plain file of a sane size: a FIFO there would hold
// an apply for ever with the lock taken, a link to /dev/zero would be read without end.
bool ReadRecord(std::string *text, bool *absent, std::string *why) {
    *absent = false;
    int fd = open(kPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *absent = true;
            return true;
        }
        *why = std::string(kPath) + (errno == ELOOP ? " is a symbolic link, not a plain file" : ": ") +
               (errno == ELOOP ? "" : std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *why = std::string("cannot read ") + kPath + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = std::string(kPath) + " is not a plain file";
        ok = false;
    } else if (st.st_size > kMaxBytes) {
        *why = std::string(kPath) + " is " + std::to_string(st.st_size) + " bytes, far more than a record of ours";
        ok = false;
    }
    if (ok) {
        // Read one byte past the cap: a file that grows while it is read is refused too.
        text->assign(static_cast<std::size_t>(kMaxBytes) + 1, '\0');
        std::size_t got = 0;
        while (got < text->size()) {
            ssize_t n = read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR) { continue; }
            if (n < 0) {
                *why = std::string("cannot read ") + kPath + ": " + std::strerror(errno);
                ok = false;
            }
            if (n <= 0) { break; }
            got += static_cast<std::size_t>(n);
        }
        text->resize(got);
        if (ok && got > static_cast<std::size_t>(kMaxBytes)) {
            *why = std::string(kPath) + " grew beyond any record of ours while it was read";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

std::vector<std::string> SplitTabs(const std::string &line, std::size_t max) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (f.size() + 1 < max) {
        std::size_t tab = line.find('\t', pos);
        if (tab == std::string::npos) { break; }
        f.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    f.push_back(line.substr(pos));
    return f;
}

bool ParseLine1(const std::string &line, Mapping *m) {
    // Ten fields, then the rule id, which may itself hold a TAB.
    std::vector<std::string> f = SplitTabs(line, 11);
    if (f.size() != 11) { return false; }
    m->router = f[0];
    m->method = f[1];
    m->proto = f[2];
    m->external = Port(f[3]);
    m->internal = Port(f[4]);
    m->host = f[5];
    m->lifetime = static_cast<int>(Number(f[6]));
    m->expires = Number(f[7]);
    m->epoch = static_cast<uint32_t>(std::strtoul(f[8].c_str(), nullptr, 10));
    m->nonce = f[9] == "-" ? "" : f[9];
    m->rule = f[10];
    m->granted = m->expires > 0 ? m->expires - m->lifetime : 0;
    return true;
}

bool ParseLine2(const std::string &line, Mapping *m) {
    for (const std::string &field : SplitTabs(line, std::string::npos)) {
        std::size_t eq = field.find('=');
        if (eq == std::string::npos) { return false; }
        const std::string key = field.substr(0, eq);
        const std::string value = Decode(field.substr(eq + 1));
        if (key == "router") {
            m->router = value;
        } else if (key == "method") {
            m->method = value;
        } else if (key == "family") {
            m->family = value == "6" ? 6 : 4;
        } else if (key == "phase") {
            m->phase = value == "asking" ? Phase::Asking : Phase::Held;
        } else if (key == "proto") {
            m->proto = value;
        } else if (key == "external") {
            m->external = Port(value);
        } else if (key == "asked") {
            m->asked = Port(value);
        } else if (key == "internal") {
            m->internal = Port(value);
        } else if (key == "host") {
            m->host = value;
        } else if (key == "lifetime") {
            m->lifetime = static_cast<int>(std::clamp<long long>(Number(value), 0, 1LL << 30));
        } else if (key == "granted") {
            m->granted = Number(value);
        } else if (key == "expires") {
            m->expires = Number(value);
        } else if (key == "epoch") {
            m->epoch = static_cast<uint32_t>(std::clamp<long long>(Number(value), 0, UINT32_MAX));
        } else if (key == "nonce") {
            m->nonce = value;
        } else if (key == "pinhole") {
            m->pinhole = value;
        } else if (key == "rule") {
            m->rule = value;
        } else if (key == "router6") {
            m->router6 = value;
        }
    }
    return !m->router.empty() && !m->method.empty() && (m->proto == "tcp" || m->proto == "udp");
}

void WriteLine(std::ostringstream &text, const std::string &router, const Mapping &m) {
    text << "router=" << Encode(router) << "\tmethod=" << Encode(m.method) << "\tfamily=" << (m.family == 6 ? 6 : 4)
         << "\tphase=" << (m.phase == Phase::Asking ? "asking" : "held") << "\tproto=" << Encode(m.proto)
         << "\texternal=" << m.external;
    if (m.asked != 0 && m.asked != m.external) { text << "\tasked=" << m.asked; }
    text << "\tinternal=" << m.internal << "\thost=" << Encode(m.host) << "\tlifetime=" << m.lifetime
         << "\tgranted=" << m.granted << "\texpires=" << m.expires << "\tepoch=" << m.epoch
         << "\tnonce=" << Encode(m.nonce) << "\tpinhole=" << Encode(m.pinhole) << "\trule=" << Encode(m.rule);
    if (!m.router6.empty()) { text << "\trouter6=" << Encode(m.router6); }
    text << "\n";
}

// A writer killed between its temporary file and the rename leaves the temporary behind. Writers
// hold the apply lock, so any other one is a dead process's.
void DropLeftTemporaries() {
    const std::string prefix = std::string(kPath).substr(std::strlen(kDir) + 1) + ".";
    DIR *dir = opendir(kDir);
    if (dir == nullptr) { return; }
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos &&
            name.substr(prefix.size()) != std::to_string(getpid())) {
            unlinkat(dirfd(dir), e->d_name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

bool EpochWentBack(const Mapping &m, uint32_t epochNow, long long nowSeconds) {
    // A living router's epoch never goes back at all.
    if (epochNow < m.epoch) { return true; }
    // One that has not moved since the grant belongs to a router that answers one epoch for ever
    // (many answer 0), which tells no restart: taking it for one would have every run redo the
    // router's mappings. Only in a router's first minute can a restart since bring it back to
    // the very same second.
    if (epochNow == m.epoch && (m.epoch == 0 || m.epoch >= 60)) { return false; }
    long long granted = m.granted > 0 ? m.granted : m.expires > 0 ? m.expires - m.lifetime : nowSeconds;
    long long passed = std::max(0LL, nowSeconds - granted);
    return static_cast<long long>(epochNow) + 2 < static_cast<long long>(m.epoch) + passed * 7 / 8;
}

bool LoadState(std::vector<Mapping> *out, std::string *why) {
    out->clear();
    std::string text, problem;
    bool absent = false;
    if (!ReadRecord(&text, &absent, &problem)) {
        PF_ERR("%s", problem.c_str());
        if (why != nullptr) { *why = problem; }
        return false;
    }
    if (absent) { return true; }
    int version = 1;
    std::size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) { end = text.size(); }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (line.empty()) { continue; }
        if (line[0] == '#') {
            if (number == 1 && line == kHeader2) {
                version = 2;
            } else if (number == 1 && line != kHeader1 && line.rfind("# tovu-portforward mappings ", 0) == 0) {
                // Written by a newer version: reading it our way could drop what it records.
                problem = std::string(kPath) + " is of a newer format (\"" + line.substr(2) + "\")";
                PF_ERR("%s", problem.c_str());
                if (why != nullptr) { *why = problem; }
                out->clear();
                return false;
            }
            continue;
        }
        Mapping m;
        if (!(version == 2 ? ParseLine2(line, &m) : ParseLine1(line, &m))) {
            PF_ERR("skipping damaged line %d of %s", number, kPath);
            continue;
        }
        out->push_back(std::move(m));
    }
    return true;
}

bool SaveState(const std::string &router, const std::vector<Mapping> &mine, std::string *why) {
    std::vector<Mapping> all;
    std::string problem;
    if (!LoadState(&all, &problem)) {
        if (why != nullptr) { *why = problem; }
        return false;
    }
    std::ostringstream text;
    text << kHeader2 << "\n";
    for (const Mapping &m : all) {
        if (m.router != router) { WriteLine(text, m.router, m); }
    }
    for (const Mapping &m : mine) { WriteLine(text, router, m); }
    auto fail = [&](const std::string &what) {
        problem = what + ": " + std::strerror(errno);
        PF_ERR("%s", problem.c_str());
        if (why != nullptr) { *why = problem; }
        return false;
    };
    if (mkdir(kDir, 0755) != 0 && errno != EEXIST) { return fail(std::string("cannot make ") + kDir); }
    DropLeftTemporaries();
    FileReplacement file;
    if (!file.Begin(kPath, 0644)) { return fail("cannot create " + file.temp()); }
    // A folder that does not sync still leaves the new record in place.
    if (!file.Write(text.str()) || (!file.Commit() && !file.Placed())) {
        return fail(std::string("cannot write ") + kPath);
    }
    return true;
}

}  // namespace tovu::portmap
