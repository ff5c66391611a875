// pfctl model draft: the sample forward in the add's and the delete's fields. Its ports, host,
// name and protocol become the script's variables; a field that numbers the entry becomes the
// entry id; fields numbered once per entry make one request carry the whole table.
#include <algorithm>
#include <cctype>
#include <regex>

#include "draft_builder.h"

namespace pfctl::draft {

namespace {

bool AllDigits(const std::string &text) {
    return !text.empty() && text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsWord(const std::string &text) {
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The protocol a select's option label names: "tcp", "udp", or "all" for both.
std::string ProtocolOf(const std::string &label) {
    std::string l = Lower(label);
    bool tcp = l.find("tcp") != std::string::npos;
    bool udp = l.find("udp") != std::string::npos;
    if ((tcp && udp) || l.find("both") != std::string::npos || l == "all" || l == "any") { return "all"; }
    if (tcp) { return "tcp"; }
    if (udp) { return "udp"; }
    return {};
}

std::string SampleProtocol(const std::string &p) {
    std::string l = Lower(p);
    return l == "both" || l == "tcp_udp" ? "all" : l;
}

}  // namespace

const std::vector<Select> &Builder::SelectsOf(int step) {
    auto it = selects.find(step);
    if (it == selects.end()) { it = selects.emplace(step, Selects(s.At(step).response.body)).first; }
    return it->second;
}

void Builder::ReadProtocols(int step, const std::string &field) {
    for (int i = step - 1; i >= 0 && tcp.empty() && udp.empty() && tcpUdp.empty(); --i) {
        for (const Select &sel : SelectsOf(i)) {
            if (sel.name != field) { continue; }
            protoField = field;
            for (const Option &o : sel.options) {
                std::string p = ProtocolOf(o.label);
                std::string *key = p == "tcp" ? &tcp : p == "udp" ? &udp : p == "all" ? &tcpUdp : nullptr;
                if (key != nullptr && key->empty()) { *key = PercentEncode(o.value); }
            }
            return;
        }
    }
}

std::map<std::string, std::string> Builder::SampleFields(int step, Job job, Line *about) {
    std::map<std::string, std::string> vars;
    if (job != Job::kAdd && job != Job::kDelete) { return vars; }
    bool form = true;
    std::vector<NameValue> params = Params(s.At(step).request, &form);
    std::vector<std::size_t> router, host;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].value == v.routerPort) { router.push_back(i); }
        if (params[i].value == v.hostPort && v.hostPort != v.routerPort) { host.push_back(i); }
    }
    auto ports = [&](const std::vector<std::size_t> &at, const std::string &base) {
        if (at.size() == 1) { vars[std::to_string(at[0])] = "${" + base + (ranges ? "_start}" : "}"); }
        if (at.size() >= 2) {
            vars[std::to_string(at[0])] = "${" + base + "_start}";
            vars[std::to_string(at[1])] = "${" + base + "_end}";
        }
        if (at.size() > 2) {
            about->notes.push_back("more than two fields carry the sample port " + Shown(params[at[2]].value) +
                                   ": the first is taken as the start, the second as the end, the rest are written as recorded");
        }
    };
    ports(router, "rport");
    ports(host, "sport");
    if (v.hostPort == v.routerPort && !router.empty()) {
        about->notes.push_back("the router port and the host port of the sample were the same, so the fields cannot be told apart: "
                               "all are taken as router ports; record again with two different ports");
    }
    std::vector<std::string> octets = Split(v.host, '.');
    for (std::size_t i = 0; i < params.size(); ++i) {
        const NameValue &p = params[i];
        const std::string key = std::to_string(i);
        if (vars.count(key) > 0) { continue; }
        if (p.value == v.host) {
            vars[key] = "${src_ip}";
        } else if (octets.size() == 4 && i + 3 < params.size() && p.value == octets[0] && params[i + 1].value == octets[1] &&
                   params[i + 2].value == octets[2] && params[i + 3].value == octets[3]) {
            for (int k = 0; k < 4; ++k) { vars[std::to_string(i + k)] = "${src_ip" + std::to_string(k + 1) + "}"; }
            i += 3;
        } else if (!v.name.empty() && p.value == v.name) {
            vars[key] = "${comment}";
        } else if (octets.size() == 4 && p.value == octets[3] && Lower(p.name).find("ip") != std::string::npos) {
            vars[key] = "${src_ip_host}";
            about->notes.push_back("the field " + Shown(p.name) + " carries only the host part of the sample address, "
                                   "as if the page wrote the rest itself: check that the router takes hosts of its own network only");
        } else if (!ruleIdField.empty() && p.name == ruleIdField && p.value == ruleIdStart) {
            vars[key] = "${rule_id}";
        }
    }
    // The protocol: the field whose select offers the protocols, else one named for it.
    for (std::size_t i = 0; i < params.size() && job == Job::kAdd; ++i) {
        const std::string key = std::to_string(i);
        if (vars.count(key) > 0) { continue; }
        ReadProtocols(step, params[i].name);
        std::string sample = SampleProtocol(v.protocol);
        const std::string &expected = sample == "tcp" ? tcp : sample == "udp" ? udp : tcpUdp;
        if (!expected.empty() && params[i].name == protoField && PercentEncode(params[i].value) == expected) {
            vars[key] = "${proto}";
            break;
        }
        if (tcp.empty() && udp.empty() && tcpUdp.empty() && Lower(params[i].name).find("proto") != std::string::npos) {
            std::string &k = sample == "tcp" ? tcp : sample == "udp" ? udp : tcpUdp;
            k = PercentEncode(params[i].value);
            vars[key] = "${proto}";
            about->notes.push_back("the field " + Shown(params[i].name) + " names the protocol, but no page shows its choices: only \"" +
                                   (sample == "all" ? std::string("tcp_udp") : sample) + "\" of [PF port page] is known, set the others");
            break;
        }
    }
    return vars;
}

// Which field numbers an entry: a small number the delete sends (and the add, when it picks
// the entry), or a select of entry numbers on the add's form.
void Builder::PlanEntryNumbers() {
    if (s.add.empty()) { return; }
    int addStep = s.add.front();
    bool form = true;
    std::vector<NameValue> addParams = Params(s.At(addStep).request, &form);
    int router = 0, host = 0;
    for (const NameValue &p : addParams) {
        router += p.value == v.routerPort ? 1 : 0;
        host += p.value == v.hostPort ? 1 : 0;
    }
    ranges = router >= 2 || host >= 2;

    // Fields numbered once per entry, all numbers of each base alike: one request, whole table.
    static const std::regex kNumbered("^(.*[^0-9])([0-9]{1,3})$");
    std::map<std::string, std::set<int>> bases;
    for (const NameValue &p : addParams) {
        std::smatch m2;
        if (std::regex_match(p.name, m2, kNumbered)) { bases[m2[1]].insert(std::stoi(m2[2])); }
    }
    std::set<int> numbers;
    int alike = 0;
    for (const auto &[base, nums] : bases) {
        if (nums.size() < 2) { continue; }
        if (numbers.empty()) { numbers = nums; }
        alike += nums == numbers ? 1 : 0;
    }
    if (alike >= 2 && *numbers.rbegin() - *numbers.begin() + 1 == static_cast<int>(numbers.size())) {
        batch = true;
        maxRule = static_cast<int>(numbers.size());
        maxRuleFrom = "the add's form has " + std::to_string(maxRule) + " numbered rows";
    }

    for (int step : batch ? std::vector<int>{} : s.remove) {
        for (const NameValue &p : Params(s.At(step).request, &form)) {
            if (AllDigits(p.value) && p.value != v.routerPort && p.value != v.hostPort && std::stoi(p.value) > 0 && ruleIdField.empty()) {
                ruleIdField = p.name;
                ruleIdStart = p.value;
            }
        }
    }
    if (ruleIdField.empty() && !batch) {
        // An add that picks its entry from a select of entry numbers (each shown as itself).
        for (const NameValue &p : addParams) {
            if (!AllDigits(p.value) || !ruleIdField.empty()) { continue; }
            for (int i = addStep - 1; i >= 0 && ruleIdField.empty(); --i) {
                for (const Select &sel : SelectsOf(i)) {
                    if (sel.name == p.name && sel.options.size() > 1 &&
                        std::all_of(sel.options.begin(), sel.options.end(), [](const Option &o) { return AllDigits(o.value) && o.label == o.value; })) {
                        ruleIdField = p.name;
                        ruleIdStart = sel.options.front().value;
                    }
                }
            }
        }
    }
    if (!ruleIdField.empty() && maxRule == 0) {
        for (int i = addStep - 1; i >= 0 && maxRule == 0; --i) {
            for (const Select &sel : SelectsOf(i)) {
                if (sel.name == ruleIdField && !sel.options.empty()) {
                    maxRule = static_cast<int>(sel.options.size());
                    maxRuleFrom = "the add's form offers entries " + Shown(sel.options.front().value) + " to " + Shown(sel.options.back().value);
                }
            }
        }
    }
}

std::string Builder::BatchLine(int step, FileSection &section, Line *about) {
    const Entry &e = s.At(step);
    Url url;
    ParseUrl(e.request.url, &url);
    bool form = true;
    std::vector<NameValue> params = Params(e.request, &form);
    std::map<std::string, std::string> vars = SampleFields(step, Job::kAdd, about);
    static const std::regex kNumbered("^(.*[^0-9])([0-9]{1,3})$");
    int first = 1 << 30;
    for (const NameValue &p : params) {
        std::smatch m2;
        if (std::regex_match(p.name, m2, kNumbered)) { first = std::min(first, std::stoi(m2[2])); }
    }
    // Per base: the value of the entry the sample filled, and what the other entries held.
    struct Base {
        std::string name, token, fallback;
        bool seen = false;
    };
    std::vector<Base> order;
    std::vector<std::pair<std::string, std::string>> plain;
    int sampleRow = -1;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (vars.count(std::to_string(i)) > 0) {
            std::smatch m2;
            if (std::regex_match(params[i].name, m2, kNumbered)) { sampleRow = std::stoi(m2[2]); }
        }
    }
    const std::size_t inQuery = SplitQuery(url.query).size();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const NameValue &p = params[i];
        std::smatch m2;
        if (e.request.hasPost && i < inQuery) { continue; }  // stays in the address
        if (!std::regex_match(p.name, m2, kNumbered)) {
            std::string token = ValueToken(step, Job::kAdd, p, section, about, nullptr);
            plain.emplace_back(p.name, token.empty() ? PercentEncode(p.value) : token);
            continue;
        }
        std::string base = m2[1];
        int row = std::stoi(m2[2]);
        auto it = std::find_if(order.begin(), order.end(), [&](const Base &b) { return b.name == base; });
        if (it == order.end()) { it = order.insert(order.end(), Base{base, {}, {}, false}); }
        auto var = vars.find(std::to_string(i));
        if (row == sampleRow) {
            it->token = var != vars.end() ? var->second.substr(2, var->second.size() - 3) : p.value;
            it->seen = var != vars.end();
        } else if (it->fallback.empty()) {
            it->fallback = p.value;
        }
    }
    if (sampleRow != first) {
        about->notes.push_back("the recording filled row " + std::to_string(sampleRow) + "; the script fills the rows from " +
                               std::to_string(first) + " on, one per rule");
    }
    std::string q;
    for (const auto &[name, value] : plain) { q += (q.empty() ? "" : "&") + PercentEncode(name) + "=" + value; }
    std::string counter = "${num" + std::to_string(first) + "-max}";
    for (const Base &b : order) {
        std::string value;
        std::string fallback = PercentEncode(b.fallback);
        if (b.seen) {
            value = "${" + b.token + ":" + fallback + "}";
        } else if (b.token == b.fallback) {
            value = PercentEncode(b.token);
        } else if (IsWord(b.token) && !IsKnownVariableWord(b.token)) {
            // "on" where an entry has a rule, the other entries' value where it has none.
            value = "${" + b.token + ":" + fallback + "}";
        } else {
            value = PercentEncode(b.token);
            about->notes.push_back("the field " + Shown(b.name) + " of the sample's row holds " + Shown(b.token) + " and the other rows " +
                                   Shown(b.fallback) + "; every row is sent " + Shown(b.token) + ": write ${WORD:OTHER} by hand");
        }
        q += (q.empty() ? "" : "&") + PercentEncode(b.name) + counter + "=" + value;
    }
    std::string line = kAddress + EncodePath(url.path);
    if (!e.request.hasPost) { return line + "?" + q; }
    std::string query;
    for (const NameValue &p : SplitQuery(url.query)) { query += (query.empty() ? "" : "&") + PercentEncode(p.name) + "=" + PercentEncode(p.value); }
    return line + (query.empty() ? "" : "?" + query) + "?" + q;
}

}  // namespace pfctl::draft
