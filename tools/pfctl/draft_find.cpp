// pfctl model draft: the recorded session told apart. Which request logs in and how, which adds
// the forward (it carries the sample values), which page shows it afterwards, which request
// deletes it and which logs out; what the recording lacks for any of them goes to the list of
// what is missing.
#include <algorithm>
#include <cctype>
#include <set>

#include <openssl/evp.h>
#include <tovu/portforward.h>

#include "draft.h"
#include "lib/internal/text.h"

namespace pfctl::draft {

namespace {

bool IsResource(const Entry &e) {
    static const char *const kTypes[] = {"image", "stylesheet", "font", "media", "script", "manifest", "texttrack", "ping"};
    std::string type = Lower(e.resourceType);
    for (const char *t : kTypes) {
        if (type == t) { return true; }
    }
    Url url;
    if (!ParseUrl(e.request.url, &url)) { return true; }
    std::string path = Lower(url.path);
    static const char *const kExtensions[] = {".css", ".js", ".png", ".jpg", ".jpeg", ".gif", ".ico", ".svg",
                                              ".woff", ".woff2", ".ttf", ".map", ".webp"};
    for (const char *x : kExtensions) {
        std::string ext(x);
        if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) { return true; }
    }
    return false;
}

std::string DecodeBasic(const std::string &header) {
    std::string b64 = header.substr(6);
    while (!b64.empty() && b64.back() == ' ') { b64.pop_back(); }
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) { return {}; }
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '\0') { out.pop_back(); }  // the block's padding
    return out;
}

std::string DigestUser(const std::string &header) {
    std::size_t at = Lower(header).find("username=");
    if (at == std::string::npos) { return {}; }
    std::size_t start = at + 9;
    bool quoted = start < header.size() && header[start] == '"';
    if (quoted) { ++start; }
    std::size_t end = header.find(quoted ? '"' : ',', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<HiddenValue> PageInputs(const std::string &page, int step) {
    std::vector<HiddenValue> found;
    for (const Tag &t : Tags(page)) {
        if (t.name == "input" && t.Has("name")) { found.push_back({t.Attr("name"), t.Attr("value"), Lower(t.Attr("type")), step}); }
    }
    return found;
}

}  // namespace

const std::vector<HiddenValue> &Session::Inputs(int step) const {
    auto it = inputCache.find(step);
    if (it == inputCache.end()) {
        // A long recording has many large pages: only the last few read stay.
        if (inputCache.size() >= 16) { inputCache.erase(inputCache.begin()); }
        it = inputCache.emplace(step, PageInputs(At(step).response.body, step)).first;
    }
    return it->second;
}

std::vector<HiddenValue> InputsBefore(const Session &s, int step, int steps) {
    std::vector<HiddenValue> found;
    for (int i = step - 1; i >= 0 && i >= step - steps; --i) {
        std::vector<HiddenValue> page = s.Inputs(i);
        found.insert(found.end(), page.begin(), page.end());
    }
    return found;
}

bool FindInputBefore(const Session &s, int step, const std::string &value, const std::string &preferName, HiddenValue *out) {
    for (int i = step - 1; i >= 0; --i) {
        // Most pages do not hold the text at all: no need to read their tags.
        if (s.At(i).response.body.find(value) == std::string::npos) { continue; }
        const HiddenValue *found = nullptr;
        for (const HiddenValue &h : s.Inputs(i)) {
            if (h.value == value && (found == nullptr || (h.name == preferName && found->name != preferName))) { found = &h; }
        }
        if (found != nullptr) {
            *out = *found;
            return true;
        }
    }
    return false;
}

bool FieldChanges(const Session &s, const HiddenValue &field) {
    Url here;
    ParseUrl(s.At(field.step).request.url, &here);
    std::set<std::string> first;
    bool haveFirst = false;
    int looked = 0;
    for (int i = s.steps.empty() ? -1 : static_cast<int>(s.steps.size()) - 1; i >= 0 && looked < 64; --i) {
        Url url;
        const std::string &body = s.At(i).response.body;
        if (!ParseUrl(s.At(i).request.url, &url) || url.path != here.path || body.find(field.name) == std::string::npos) { continue; }
        ++looked;
        std::set<std::string> values;
        for (const HiddenValue &h : s.Inputs(i)) {
            if (h.name == field.name) { values.insert(h.value); }
        }
        if (values.empty()) { continue; }
        if (!haveFirst) {
            first = values;
            haveFirst = true;
        } else if (values != first) {
            return true;
        }
    }
    return false;
}

bool HowPasswordIsSent(const Session &s, int step, const std::string &value, PasswordForm *how) {
    if (s.password.empty() || value.empty()) { return false; }
    if (value == s.password) {
        how->kind = PasswordForm::kPlain;
        return true;
    }
    auto digests = [&](const std::string &text, PasswordForm::Kind *kind) {
        char hex[64] = {};
        char b64[64] = {};
        if (Str2Md5Hex(text.c_str(), hex, sizeof hex) == 0 && value == hex) {
            *kind = PasswordForm::kMd5Hex;
            return true;
        }
        if (Str2Md5Base64(text.c_str(), b64, sizeof b64) == 0 && value == b64) {
            *kind = PasswordForm::kMd5Base64;
            return true;
        }
        return false;
    };
    if (digests(s.password, &how->kind)) { return true; }
    // A salt the page gave: a hidden field before the login, or another field of the login.
    std::vector<HiddenValue> salts = InputsBefore(s, step, 8);
    bool form = true;
    for (const NameValue &p : Params(s.At(step).request, &form)) {
        if (!p.value.empty() && p.value != value) { salts.push_back({p.name, p.value, "field", step}); }
    }
    for (const HiddenValue &salt : salts) {
        for (bool saltFirst : {true, false}) {
            std::string text = saltFirst ? salt.value + s.password : s.password + salt.value;
            if (digests(text, &how->kind)) {
                how->salt = salt;
                how->saltFirst = saltFirst;
                return true;
            }
        }
    }
    return false;
}

bool IsLogoutPath(const std::string &path) {
    std::string p = Lower(path);
    for (const char *word : {"logout", "logoff", "log_out", "signout", "sign_out", "logoutuser"}) {
        if (p.find(word) != std::string::npos) { return true; }
    }
    return false;
}

bool Session::IsView(int i) const {
    const Entry &e = At(i);
    if (followsRedirect[static_cast<std::size_t>(i)]) { return true; }
    Url url;
    ParseUrl(e.request.url, &url);
    std::string type = Lower(e.resourceType);
    return Lower(e.request.method) == "get" && url.query.empty() && type != "xhr" && type != "fetch";
}

bool CarriesSamples(const Entry &e, const Samples &samples) {
    bool form = true;
    for (const NameValue &p : Params(e.request, &form)) {
        if (p.value == samples.routerPort || p.value == samples.hostPort || p.value == samples.host) { return true; }
    }
    return false;
}

Session FindSession(const Recording &recording, const Samples &samples) {
    Session s;
    s.user = samples.user;
    s.password = samples.password;
    for (const Entry &e : recording.entries) {
        Url url;
        if (!ParseUrl(e.request.url, &url) || IsResource(e)) { continue; }
        if (s.steps.empty()) { s.origin = url; }
        if (url.host != s.origin.host || url.port != s.origin.port) { continue; }
        s.steps.push_back(&e);
    }
    if (s.steps.empty()) {
        s.missing.push_back("any request to a router: the recording holds none");
        return s;
    }
    const int n = static_cast<int>(s.steps.size());
    s.followsRedirect.assign(s.steps.size(), false);
    for (int i = 1; i < n; ++i) {
        const Response &before = s.At(i - 1).response;
        bool redirected = before.status >= 300 && before.status < 400;
        const std::string *location = HeaderValue(before.headers, "Location");
        std::string target = !before.redirect.empty() ? before.redirect : location != nullptr ? *location : "";
        Url to, here;
        if (redirected && !target.empty() && ParseUrl(s.At(i).request.url, &here)) {
            std::string path = target[0] == '/' ? target : (ParseUrl(target, &to) ? to.path + (to.query.empty() ? "" : "?" + to.query) : target);
            std::string herePath = here.path + (here.query.empty() ? "" : "?" + here.query);
            s.followsRedirect[static_cast<std::size_t>(i)] = path == herePath && Lower(s.At(i).request.method) == "get";
        }
    }

    // The login: credentials in a header, else the request whose form carries the password.
    bool anyCookie = false;
    for (int i = 0; i < n; ++i) {
        const Entry &e = s.At(i);
        anyCookie = anyCookie || !e.request.cookies.empty() || !e.response.cookies.empty() ||
                    HeaderValue(e.request.headers, "Cookie") != nullptr || HeaderValue(e.response.headers, "Set-Cookie") != nullptr;
        const std::string *auth = HeaderValue(e.request.headers, "Authorization");
        if (auth == nullptr || s.login != LoginKind::kUnknown) { continue; }
        if (tovu::StartsWithNoCase(*auth, "Basic ")) {
            s.login = LoginKind::kBasic;
            std::string pair = DecodeBasic(*auth);
            std::size_t colon = pair.find(':');
            if (colon != std::string::npos) {
                if (s.user.empty()) { s.user = pair.substr(0, colon); }
                if (s.password.empty()) { s.password = pair.substr(colon + 1); }
            }
        } else if (tovu::StartsWithNoCase(*auth, "Digest ")) {
            s.login = LoginKind::kDigest;
            if (s.user.empty()) { s.user = DigestUser(*auth); }
        }
    }
    // A 401 that a proxy recorded says it as well.
    for (int i = 0; i < n && s.login == LoginKind::kUnknown; ++i) {
        const std::string *challenge = HeaderValue(s.At(i).response.headers, "WWW-Authenticate");
        if (challenge != nullptr && tovu::StartsWithNoCase(*challenge, "Basic")) { s.login = LoginKind::kBasic; }
        if (challenge != nullptr && tovu::StartsWithNoCase(*challenge, "Digest")) { s.login = LoginKind::kDigest; }
    }
    if (s.login != LoginKind::kUnknown) { s.loginStep = 0; }
    std::vector<std::string> secretFields;  // names of password inputs on the pages so far
    for (int i = 0; i < n && s.login == LoginKind::kUnknown; ++i) {
        bool form = true;
        std::vector<NameValue> params = Params(s.At(i).request, &form);
        if (i > 0 && s.At(i - 1).response.body.find("assword") != std::string::npos) {
            for (const HiddenValue &v : s.Inputs(i - 1)) {
                if (v.type == "password") { secretFields.push_back(v.name); }
            }
        }
        for (const NameValue &p : params) {
            bool plain = !s.password.empty() && p.value == s.password;
            bool typed = s.password.empty() && !p.value.empty() &&
                         std::find(secretFields.begin(), secretFields.end(), p.name) != secretFields.end();
            if (plain || typed) {
                s.login = LoginKind::kForm;
                s.loginStep = i;
            }
        }
        for (const NameValue &p : params) {
            PasswordForm how;
            if (s.login == LoginKind::kUnknown && !s.password.empty() && HowPasswordIsSent(s, i, p.value, &how) && how.kind != PasswordForm::kPlain) {
                s.login = LoginKind::kForm;
                s.loginStep = i;
            }
        }
    }
    s.sanitized = !anyCookie && s.login != LoginKind::kBasic && s.login != LoginKind::kDigest;

    // The add, and what goes with it up to the next page shown.
    int from = std::max(s.loginStep + 1, 0);
    for (int i = from; i < n; ++i) {
        if (!s.IsView(i) && CarriesSamples(s.At(i), samples)) {
            for (int j = i; j < n && !s.IsView(j); ++j) { s.add.push_back(j); }
            break;
        }
    }
    int after = s.add.empty() ? from : s.add.back() + 1;
    for (int i = after; i < n && !s.add.empty(); ++i) {
        const std::string &body = s.At(i).response.body;
        if (Lower(s.At(i).request.method) == "get" && body.find(samples.host) != std::string::npos &&
            (body.find(samples.routerPort) != std::string::npos || body.find(samples.hostPort) != std::string::npos)) {
            s.table = i;
            break;
        }
    }
    for (int i = s.table >= 0 ? s.table + 1 : after; i < n; ++i) {
        Url url;
        ParseUrl(s.At(i).request.url, &url);
        if (IsLogoutPath(url.path)) { break; }
        if (!s.IsView(i)) {
            for (int j = i; j < n && !s.IsView(j); ++j) {
                ParseUrl(s.At(j).request.url, &url);
                if (IsLogoutPath(url.path)) { break; }
                s.remove.push_back(j);
            }
            break;
        }
    }
    for (int i = n - 1; i > std::max(s.loginStep, 0) && s.logout < 0; --i) {
        Url url;
        if (ParseUrl(s.At(i).request.url, &url) && IsLogoutPath(url.path) && !s.followsRedirect[static_cast<std::size_t>(i)]) { s.logout = i; }
    }
    // The login check: the first page after the login that offers the logout.
    if (s.logout >= 0) {
        Url out;
        ParseUrl(s.At(s.logout).request.url, &out);
        for (int i = std::max(s.loginStep, 0); i < n && s.check < 0; ++i) {
            if (!s.IsView(i) || Lower(s.At(i).request.method) != "get") { continue; }
            for (const Tag &t : Tags(s.At(i).response.body)) {
                std::string target = t.name == "a" ? t.Attr("href") : t.name == "form" ? t.Attr("action") : "";
                Url to;
                // A link's path: absolute, a whole address, or relative to the top.
                std::string path;
                if (!target.empty() && target[0] != '/' && ParseUrl(target, &to)) {
                    path = to.path;
                } else if (!target.empty()) {
                    path = target[0] == '/' ? std::string() : std::string(1, '/');
                    path.append(target, 0, target.find('?'));
                }
                if (!path.empty() && path == out.path) {
                    s.check = i;
                    break;
                }
            }
        }
    }

    if (s.login == LoginKind::kUnknown) {
        s.missing.push_back(s.sanitized ? "the login: no Authorization header and no form field carrying the password "
                                          "(a sanitized export drops Authorization; give the password with --password-stdin "
                                          "if the router logs in by a form)"
                                        : "the login: no Authorization header and no form field carrying the password "
                                          "(give the password with --password-stdin if the router logs in by a form)");
    }
    if (s.sanitized) {
        s.missing.push_back("cookies: the recording holds no Cookie and no Set-Cookie header (exported sanitized?), so the "
                            "cookies the router needs are unknown");
    }
    if (s.add.empty()) {
        s.missing.push_back("the add: no request carries the sample values (host " + Shown(samples.host) + ", router port " +
                            Shown(samples.routerPort) + ", host port " + Shown(samples.hostPort) + ")");
    }
    if (!s.add.empty() && s.table < 0) { s.missing.push_back("the table: no page after the add shows the new forward"); }
    if (s.remove.empty()) { s.missing.push_back("the delete: no request after the add changes anything before the logout"); }
    if (s.logout < 0) { s.missing.push_back("the logout: no request to a logout page"); }
    return s;
}

}  // namespace pfctl::draft
