// Our record of the mappings we made, so that only our own stale mappings are ever removed and
// `pfctl keep` knows what to renew. One line per mapping, tab-separated; the rule id goes last.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr const char *kDir = paths::kDbDir;
constexpr const char *kPath = paths::kPortmapState;
constexpr const char *kHeader = "# tovu-portforward mappings 1";

// A field may hold no separator of ours.
std::string Clean(const std::string &text) {
    std::string s = text;
    for (char &c : s) {
        if (c == '\t' || c == '\n' || c == '\r') { c = ' '; }
    }
    return s;
}

}  // namespace

bool EpochWentBack(const Mapping &m, uint32_t epochNow, long long nowSeconds) {
    long long granted = m.expires > 0 ? m.expires - m.lifetime : nowSeconds;
    long long passed = std::max(0LL, nowSeconds - granted);
    // A living router's epoch never goes back at all.
    return epochNow < m.epoch || static_cast<long long>(epochNow) + 2 < static_cast<long long>(m.epoch) + passed * 7 / 8;
}

bool LoadState(std::vector<Mapping> *out) {
    out->clear();
    std::ifstream in(kPath);
    if (!in) { return errno == ENOENT; }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') { continue; }
        std::vector<std::string> f;
        std::size_t pos = 0;
        for (int i = 0; i < 10; ++i) {
            std::size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) { break; }
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        if (f.size() != 10) {
            PF_ERR("skipping a damaged line of %s", kPath);
            continue;
        }
        Mapping m;
        m.router = f[0];
        m.method = f[1];
        m.proto = f[2];
        m.external = std::atoi(f[3].c_str());
        m.internal = std::atoi(f[4].c_str());
        m.host = f[5];
        m.lifetime = std::atoi(f[6].c_str());
        m.expires = std::atoll(f[7].c_str());
        m.epoch = static_cast<uint32_t>(std::strtoul(f[8].c_str(), nullptr, 10));
        m.nonce = f[9] == "-" ? "" : f[9];
        m.rule = line.substr(pos);
        out->push_back(m);
    }
    return true;
}

bool SaveState(const std::string &router, const std::vector<Mapping> &mine) {
    std::vector<Mapping> all;
    if (!LoadState(&all)) {
        PF_ERR("cannot read %s: %m", kPath);
        return false;
    }
    std::ostringstream text;
    text << kHeader << "\n";
    for (const Mapping &m : all) {
        if (m.router == router) { continue; }
        text << Clean(m.router) << '\t' << m.method << '\t' << m.proto << '\t' << m.external << '\t' << m.internal
             << '\t' << Clean(m.host) << '\t' << m.lifetime << '\t' << m.expires << '\t' << m.epoch << '\t'
             << (m.nonce.empty() ? "-" : m.nonce) << '\t' << Clean(m.rule) << "\n";
    }
    for (const Mapping &m : mine) {
        text << Clean(router) << '\t' << m.method << '\t' << m.proto << '\t' << m.external << '\t' << m.internal
             << '\t' << Clean(m.host) << '\t' << m.lifetime << '\t' << m.expires << '\t' << m.epoch << '\t'
             << (m.nonce.empty() ? "-" : m.nonce) << '\t' << Clean(m.rule) << "\n";
    }
    if (mkdir(kDir, 0755) != 0 && errno != EEXIST) {
        PF_ERR("Failed to mkdir %s, errno=%m", kDir);
        return false;
    }
    FileReplacement file;
    if (!file.Begin(kPath, 0644)) {
        PF_ERR("cannot create %s: %m", file.temp().c_str());
        return false;
    }
    // A folder that does not sync still leaves the new record in place.
    if (!file.Write(text.str()) || (!file.Commit() && !file.Placed())) {
        PF_ERR("cannot write %s: %m", kPath);
        return false;
    }
    return true;
}

}  // namespace tovu::portmap
