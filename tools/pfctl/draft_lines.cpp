// pfctl model draft: one recorded request as a script line. Sample values become the script's
// variables, the account its account variables or a digest module, values the router made anew
// a module line that reads them from the page they came from; everything else is written as the
// browser sent it, percent-encoded.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <tovu/portforward.h>

#include "draft_builder.h"

namespace pfctl::draft {

namespace {

std::string Upper(std::string text) {
    for (char &c : text) { c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
    return text;
}

std::string Clean(const std::string &what) {
    std::string out;
    for (char c : Lower(what)) {
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        if (out.size() >= 24) { break; }
    }
    while (!out.empty() && out.back() == '_') { out.pop_back(); }
    return out.empty() ? "value" : out;
}

// A field name a module call can carry: its parameters end at "," and the call at ")".
bool CallSafe(const std::string &name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c == ':';
    });
}

// What the library's own page parser reads for name in the page: the field is only worth a
// module line when the parser finds the value the browser sent.
bool ParserFinds(const std::string &page, const std::string &name, const std::string &value) {
    int fd = memfd_create("draft-page", MFD_CLOEXEC);
    if (fd < 0) { return false; }
    bool ok = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char out[1024] = {};
    ok = ok && WebpageInputGet(path, name.c_str(), out, sizeof out) == 1 && value == out;
    close(fd);
    return ok;
}

std::string Join(const std::vector<std::pair<std::string, std::string>> &params) {
    std::string text;
    for (const auto &[name, value] : params) {
        if (!text.empty()) { text += '&'; }
        text += PercentEncode(name);
        text += '=';
        text += value;
    }
    return text;
}

std::vector<NameValue> BodyParams(const Request &r, bool *form) {
    Request bodyOnly = r;
    bodyOnly.url = "http://x/";
    return r.hasPost ? Params(bodyOnly, form) : std::vector<NameValue>{};
}

}  // namespace

const char *PageOf(Job job) { return job == Job::kAdd || job == Job::kDelete ? kPortPage : kGlobal; }

const char *Group(Job job) {
    return job == Job::kLogin ? "login" : job == Job::kLogout ? "logout" : job == Job::kRoad ? "road" : "page";
}

std::string Prefix(Job job) {
    switch (job) {
    case Job::kLogin: return "login";
    case Job::kAdd: return "add";
    case Job::kDelete: return "del";
    case Job::kLogout: return "out";
    case Job::kRoad: return "page";
    }
    return "page";
}

bool LooksMadeAnew(const std::string &value) {
    if (value.size() < 8 || value.size() > 512) { return false; }
    bool digit = false;
    for (char c : value) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=' && c != '_' && c != '-' && c != '.') {
            return false;
        }
        digit = digit || std::isdigit(static_cast<unsigned char>(c));
    }
    return digit;
}

bool IsKnownVariableWord(const std::string &word) {
    static const char *const kWords[] = {"user", "pass", "user_url", "pass_url", "pf_add_job_num", "http", "router_port", "router_ip",
                                         "src_ip_network", "src_ip1", "src_ip2", "src_ip3", "src_ip_host", "src_ip4", "src_ip",
                                         "rule_id", "comment", "proto", "sport_num", "sport_start", "sport_end", "sport",
                                         "rport_num", "rport_start", "rport_end", "rport", "http_header"};
    for (const char *w : kWords) {
        if (Lower(word) == w) { return true; }
    }
    return false;
}

std::string Builder::Method(int step, Job job) {
    std::string method = Upper(s.At(step).request.method);
    if (method != "POST") { method = "GET"; }
    methods[Group(job)].insert(method);
    return perRequest ? method + " " : "";
}

std::string Builder::NewToken(Job job, const std::string &what) {
    std::string base = "tovu_custom_" + Prefix(job) + "_" + Clean(what);
    std::string name = base;
    for (int n = 2; usedTokens.count(name) > 0; ++n) { name = base + std::to_string(n); }
    usedTokens.insert(name);
    return "${" + name + " 0}";
}

std::string Builder::FetchToken(int sourceStep, Job job, FileSection &section) {
    std::string key = section.name + "|" + std::to_string(sourceStep);
    if (auto it = fetched.find(key); it != fetched.end()) { return it->second; }
    const Entry &src = s.At(sourceStep);
    if (Upper(src.request.method) != "GET" && !s.followsRedirect[static_cast<std::size_t>(sourceStep)]) { return {}; }
    Url url;
    ParseUrl(src.request.url, &url);
    std::vector<std::pair<std::string, std::string>> query;
    for (const NameValue &p : SplitQuery(url.query)) { query.emplace_back(p.name, PercentEncode(p.value)); }
    std::string line = kAddress + EncodePath(url.path) + (query.empty() ? "" : "?" + Join(query));
    methods[Group(job)].insert("GET");
    std::string token = NewToken(job, "page");
    Line &binding = m.Des(PageOf(job)).Add(token + "=tovu_webpage_get(" + (perRequest ? "GET " : "") + line + ")");
    binding.comments.push_back("The page GET " + Shown(url.path) + ", fetched again for the values it gives.");
    section.Add(token);
    fetched[key] = token;
    return token;
}

std::string Builder::FieldToken(const HiddenValue &field, Job job, FileSection &section, Line *about) {
    const Entry &src = s.At(field.step);
    Url url;
    ParseUrl(src.request.url, &url);
    if (!CallSafe(field.name)) {
        about->notes.push_back("the field " + Shown(field.name) + " of " + Shown(url.path) +
                               " holds a value the router made, but a module call cannot name it; it is written as recorded");
        return {};
    }
    if (!ParserFinds(src.response.body, field.name, field.value)) {
        about->notes.push_back("the field " + Shown(field.name) + " of " + Shown(url.path) +
                               " holds a value the router made, but the page parser does not find it there (its tag may span "
                               "lines, or come from a script); it is written as recorded");
        return {};
    }
    std::string page = FetchToken(field.step, job, section);
    if (page.empty()) {
        about->notes.push_back("the field " + Shown(field.name) + " comes from the answer of " + Upper(src.request.method) + " " +
                               Shown(url.path) + ", which cannot be fetched again without sending that request; it is written as recorded");
        return {};
    }
    std::string key = section.name + "|" + page + "|" + field.name;
    if (auto it = fetched.find(key); it != fetched.end()) { return it->second; }
    std::string token = NewToken(job, field.name);
    m.Des(PageOf(job)).Add(token + "=tovu_webpage_parse_input_param(" + page + "," + field.name + ")");
    section.Add(token);
    about->comments.push_back(Shown(field.name) + ": the field of that name on " + Shown(url.path) + ", a value the router makes anew.");
    fetched[key] = token;
    return token;
}

std::string Builder::ValueToken(int step, Job job, const NameValue &param, FileSection &section, Line *about,
                                std::map<std::string, std::string> *) {
    const std::string &value = param.value;
    if (value.empty()) { return {}; }
    if (!s.password.empty() && value == s.password) { return "${pass_url}"; }
    if (job == Job::kLogin) {
        PasswordForm how;
        if (HowPasswordIsSent(s, step, value, &how) && how.kind != PasswordForm::kPlain) {
            std::string salt;
            if (!how.salt.name.empty()) {
                HiddenValue source = how.salt;
                if (source.type == "field") {
                    // The salt went in the same request: it comes from a page if any page had it.
                    FindInputBefore(s, step, source.value, source.name, &source);
                }
                salt = source.type == "field" ? std::string() : FieldToken(source, job, section, about);
                if (salt.empty()) {
                    about->notes.push_back("the field " + Shown(param.name) + " is an MD5 digest of the password and the value of " +
                                           Shown(how.salt.name) + ", which no page the script can read holds; write its module by hand");
                    return "${pass_url}";
                }
            }
            std::string text = how.saltFirst ? salt + "${pass}" : "${pass}" + salt;
            std::string token = NewToken(job, "digest");
            m.Des(kGlobal).Add(token + "=" + (how.kind == PasswordForm::kMd5Hex ? "tovu_md5_hex(" : "tovu_md5_base64(") + text + ")");
            section.Add(token);
            about->comments.push_back(Shown(param.name) + ": the MD5 digest of " +
                                      (salt.empty() ? std::string("the password") : how.saltFirst ? "that value and the password" : "the password and that value") +
                                      ", as the page's script computes it.");
            return token;
        }
    }
    if ((job == Job::kLogin || job == Job::kLogout) && !s.user.empty() && value == s.user) { return "${user_url}"; }
    if (job == Job::kRoad) { return {}; }
    HiddenValue found;
    if (FindInputBefore(s, step, value, param.name, &found)) {
        // Made anew: it looks like a token, or its page showed the field otherwise at another
        // time (a page may hold fixed fields of one name in several forms at once).
        if (LooksMadeAnew(value) || FieldChanges(s, found)) { return FieldToken(found, job, section, about); }
        return {};
    }
    for (const NameValue &c : s.At(step).request.cookies) {
        if (c.value == value && LooksMadeAnew(value)) {
            about->notes.push_back("the field " + Shown(param.name) + " carries the value of the cookie " + Shown(c.name) +
                                   ", which a script cannot read; it is written as recorded");
            return {};
        }
    }
    if (LooksMadeAnew(value)) {
        about->notes.push_back("the field " + Shown(param.name) + " looks like a value the router makes anew, but no recorded page "
                               "holds it (a page's script may make it); it is written as recorded");
    }
    return {};
}

std::string Builder::LineFor(int step, Job job, FileSection &section) {
    const Entry &e = s.At(step);
    Url url;
    ParseUrl(e.request.url, &url);
    Line pending;
    std::string method = Upper(e.request.method);
    if (method != "GET" && method != "POST") {
        pending.notes.push_back("the browser sent " + Shown(method) + " " + Shown(url.path) + "; a script sends only GET and POST");
    }
    bool form = true;
    std::vector<NameValue> body = BodyParams(e.request, &form);
    if (!form) {
        pending.notes.push_back("the browser sent a body of type " + Shown(e.request.postMime) +
                                "; a script sends only form fields (application/x-www-form-urlencoded)");
    }
    std::string prefix = job == Job::kRoad ? (perRequest ? "GET " : "") : Method(step, job);
    std::string line;
    if (job == Job::kAdd && batch && CarriesSamples(e, v)) {
        line = prefix + BatchLine(step, section, &pending);
    } else {
        std::vector<NameValue> query = SplitQuery(url.query);
        std::map<std::string, std::string> samples = SampleFields(step, job, &pending);
        auto render = [&](const std::vector<NameValue> &params, std::size_t offset) {
            std::vector<std::pair<std::string, std::string>> out;
            for (std::size_t i = 0; i < params.size(); ++i) {
                auto var = samples.find(std::to_string(offset + i));
                std::string token = var != samples.end() ? var->second : ValueToken(step, job, params[i], section, &pending, nullptr);
                out.emplace_back(params[i].name, token.empty() ? PercentEncode(params[i].value) : token);
            }
            return Join(out);
        };
        std::string q = render(query, 0);
        line = prefix + kAddress + EncodePath(url.path) + (q.empty() ? "" : "?" + q);
        if (e.request.hasPost && job != Job::kRoad) {
            std::string b = render(body, query.size());
            if (!b.empty()) { line += "?" + b; }
        }
    }
    if (line.size() > 4000) {
        pending.notes.push_back("this request is " + std::to_string(line.size()) +
                                " characters long; the library fills lines of up to 4095 characters");
    }
    Line &l = section.Add(line);
    l.comments = pending.comments;
    l.notes = pending.notes;
    return line;
}

}  // namespace pfctl::draft
