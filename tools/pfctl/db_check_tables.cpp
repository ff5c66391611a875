// pfctl db check: the names the library and the apply road read, and the nearest of them to a
// name that is not one.
#include <algorithm>

#include "db_check.h"
#include "routerdb/desc_keys.h"
#include "lib/internal/job_kinds.h"
#include "web/module/modules.h"

namespace pfctl::check {

const std::vector<std::string> &KnownSections() {
    static const std::vector<std::string> names = {"global", "PF port page", "PF range page"};
    return names;
}

const std::vector<std::string> &KnownJobs() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = {"login", "logout"};
        for (const tovu::JobKind &kind : tovu::kJobKinds) { n.emplace_back(kind.name); }
        for (const char *const *road = tovu::kRoadSections; *road != nullptr; ++road) { n.emplace_back(*road); }
        return n;
    }();
    return names;
}

const std::vector<std::string> &KnownModules() {
    static const std::vector<std::string> names = [] {
        // The digest module takes its form from the name a binding calls it by.
        std::vector<std::string> n = {"tovu_md5_hex", "tovu_md5_base64"};
        for (const tovu::Module &m : tovu::kModules) { n.emplace_back(m.name); }
        return n;
    }();
    return names;
}

const std::vector<std::string> &KnownVariables() {
    static const std::vector<std::string> names = {
        "user", "pass", "user_url", "pass_url", "pf_add_job_num", "http", "router_port", "router_ip", "src_ip_network", "src_ip1",
        "src_ip2", "src_ip3", "src_ip_host", "src_ip4", "src_ip", "rule_id", "comment", "proto", "sport_num",
        "sport_start", "sport_end", "sport", "rport_num", "rport_start", "rport_end", "rport", "http_header", "entry_id", "entry_name"};
    return names;
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) between a and b, case ignored.
std::size_t Distance(const std::string &a, const std::string &b) {
    std::string x = Lower(a);
    std::string y = Lower(b);
    std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
    for (std::size_t i = 0; i <= x.size(); ++i) { d[i][0] = i; }
    for (std::size_t j = 0; j <= y.size(); ++j) { d[0][j] = j; }
    for (std::size_t i = 1; i <= x.size(); ++i) {
        for (std::size_t j = 1; j <= y.size(); ++j) {
            std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) { d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1); }
        }
    }
    return d[x.size()][y.size()];
}

}  // namespace

std::string Nearest(const std::string &word, const std::vector<std::string> &known) {
    std::string best;
    std::size_t bestDistance = 0;
    for (const std::string &k : known) {
        std::size_t d = Distance(word, k);
        if (best.empty() || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    // A third of the word may be mistyped, and never all of a short one.
    std::size_t allowed = std::max<std::size_t>(1, std::min(word.size(), best.size()) / 3);
    return !best.empty() && best != word && bestDistance <= allowed ? best : "";
}

}  // namespace pfctl::check
