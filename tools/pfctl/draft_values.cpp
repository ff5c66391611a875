// pfctl model draft: addresses, parameters and text as the drafter takes them apart and writes
// them again. Whatever comes from the recording reaches a script line only percent-encoded and a
// comment only with its control bytes escaped, so no recorded value can change a file's structure.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "draft.h"
#include "lib/internal/shown.h"

namespace pfctl::draft {

bool PlainText(const std::string &text) {
    return !text.empty() && text.size() <= 512 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string PathOf(const Entry &e) {
    Url url;
    ParseUrl(e.request.url, &url);
    return url.path;
}

const std::string *HeaderValue(const std::vector<NameValue> &headers, const std::string &name) {
    for (const auto &h : headers) {
        if (Lower(h.name) == Lower(name)) { return &h.value; }
    }
    return nullptr;
}

bool ParseUrl(const std::string &text, Url *url) {
    std::size_t colon = text.find("://");
    if (colon == std::string::npos) { return false; }
    url->scheme = Lower(text.substr(0, colon));
    std::size_t hostStart = colon + 3;
    std::size_t pathStart = text.find_first_of("/?#", hostStart);
    std::string authority = text.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) { authority = authority.substr(at + 1); }
    std::size_t portColon = authority.rfind(':');
    if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
        url->host = authority.substr(0, portColon);
        url->port = authority.substr(portColon + 1);
    } else {
        url->host = authority;
        url->port = url->scheme == "https" ? "443" : "80";
    }
    std::string rest = pathStart == std::string::npos ? "/" : text.substr(pathStart);
    if (std::size_t hash = rest.find('#'); hash != std::string::npos) { rest.erase(hash); }
    std::size_t q = rest.find('?');
    url->path = q == std::string::npos ? rest : rest.substr(0, q);
    url->query = q == std::string::npos ? "" : rest.substr(q + 1);
    if (url->path.empty()) { url->path.push_back('/'); }
    return !url->host.empty() && (url->scheme == "http" || url->scheme == "https");
}

std::string PercentDecode(const std::string &text, bool plusIsBlank) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plusIsBlank) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string PercentEncode(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string EncodePath(const std::string &path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        out += PercentEncode(PercentDecode(piece, false));
        if (slash == std::string::npos) { break; }
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::vector<NameValue> SplitQuery(const std::string &query) {
    std::vector<NameValue> params;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t amp = query.find('&', start);
        std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            params.push_back({PercentDecode(piece.substr(0, eq), true),
                              eq == std::string::npos ? std::string() : PercentDecode(piece.substr(eq + 1), true)});
        }
        if (amp == std::string::npos) { break; }
        start = amp + 1;
    }
    return params;
}

std::vector<NameValue> Params(const Request &request, bool *bodyIsForm) {
    Url url;
    std::vector<NameValue> params;
    if (ParseUrl(request.url, &url)) { params = SplitQuery(url.query); }
    *bodyIsForm = true;
    if (request.hasPost) {
        std::string mime = Lower(request.postMime);
        bool form = mime.empty() || mime.find("x-www-form-urlencoded") != std::string::npos;
        *bodyIsForm = form;
        if (form && !request.postText.empty()) {
            for (auto &p : SplitQuery(request.postText)) { params.push_back(std::move(p)); }
        } else if (form || mime.find("multipart/form-data") != std::string::npos) {
            for (const auto &p : request.postParams) { params.push_back(p); }
        }
    }
    return params;
}

std::string Shown(const std::string &text, std::size_t max) {
    return text.size() <= max ? tovu::Shown(text) : tovu::Shown(std::string_view(text).substr(0, max)) + "...";
}

Line *FileSection::Find(const std::string &keyOrLine) {
    for (Line &l : lines) {
        if (l.text == keyOrLine || l.text.rfind(keyOrLine + "=", 0) == 0) { return &l; }
    }
    return nullptr;
}

FileSection &Model::Des(const std::string &name) {
    for (auto &s : des) {
        if (s.name == name) { return s; }
    }
    return des.emplace_back(FileSection{name, {}, {}});
}

FileSection &Model::Tov(const std::string &name) {
    for (auto &s : tov) {
        if (s.name == name) { return s; }
    }
    return tov.emplace_back(FileSection{name, {}, {}});
}

}  // namespace pfctl::draft
