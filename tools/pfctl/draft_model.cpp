// pfctl model draft: the model around the request lines. The login and how it is checked, the
// cookies each request needs and which answer gave them, the table page and one entry's look,
// the page's keys, and how answers are judged. What the recording cannot tell is a note.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "draft_builder.h"

namespace pfctl::draft {

namespace {

std::vector<std::string> CookiesSet(const Entry &e) {
    std::vector<std::string> names;
    for (const NameValue &c : e.response.cookies) { names.push_back(c.name); }
    for (const NameValue &h : e.response.headers) {
        if (Lower(h.name) == "set-cookie") { names.push_back(h.value.substr(0, h.value.find('='))); }
    }
    return names;
}

std::vector<std::string> CookiesSent(const Entry &e) {
    std::vector<std::string> names;
    for (const NameValue &c : e.request.cookies) { names.push_back(c.name); }
    if (names.empty()) {
        if (const std::string *h = HeaderValue(e.request.headers, "Cookie")) {
            std::size_t start = 0;
            while (start < h->size()) {
                std::size_t semi = h->find(';', start);
                std::string piece = h->substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                while (!piece.empty() && piece.front() == ' ') { piece.erase(0, 1); }
                if (!piece.empty()) { names.push_back(piece.substr(0, piece.find('='))); }
                if (semi == std::string::npos) { break; }
                start = semi + 1;
            }
        }
    }
    return names;
}

}  // namespace

void Builder::Login() {
    FileSection &sec = m.Tov("login");
    int step = s.loginStep >= 0 ? s.loginStep : 0;
    if (s.steps.empty()) { return; }
    switch (s.login) {
    case LoginKind::kBasic:
    case LoginKind::kDigest:
        sec.comments.push_back(std::string(s.login == LoginKind::kBasic ? "Basic" : "Digest") +
                               " authentication: the account goes with every request, so the login fetches the first page.");
        LineFor(step, Job::kLogin, sec);
        break;
    case LoginKind::kForm:
        sec.comments.push_back("A login form: the fields the router made come from the pages they were on, fetched again.");
        LineFor(step, Job::kLogin, sec);
        break;
    case LoginKind::kUnknown:
        LineFor(step, Job::kLogin, sec);
        sec.lines.back().notes.push_back(
            "how the router logs in is not in the recording: no Authorization header and no field carrying the password. "
            "For a browser's password dialog set digest=yes or no in [global]; for a login form, write its request here");
        break;
    }
}

void Builder::Cookies() {
    if (s.sanitized || s.loginStep < 0 || m.Tov("login").lines.empty()) { return; }
    const int login = s.loginStep;
    auto setter = [&](const std::string &name, int before) {
        for (int k = before - 1; k >= 0; --k) {
            for (const std::string &c : CookiesSet(s.At(k))) {
                if (c == name) { return k; }
            }
        }
        return -1;
    };
    FileSection &sec = m.Tov("login");
    std::set<std::string> said;
    for (const std::string &name : CookiesSent(s.At(login))) {
        int k = setter(name, login);
        if (k < 0 || !said.insert(name).second) { continue; }
        loginCookies = true;
        if (fetched.count("login|" + std::to_string(k)) == 0) {
            // The page that set it is requested first, so its answer's cookie is there to send.
            Line line;
            Url url;
            ParseUrl(s.At(k).request.url, &url);
            line.text = (perRequest ? "GET " : "") + std::string(kAddress) + EncodePath(url.path);
            methods[Group(Job::kLogin)].insert("GET");
            line.comments.push_back("The page that sets the cookie " + Shown(name) + " the login needs.");
            sec.lines.insert(sec.lines.begin(), line);
        }
        sec.lines.back().comments.push_back("Cookie " + Shown(name) + ": set by the answer of GET " + Shown(PathOf(s.At(k))) +
                                            ", sent back by the login (\"login sends cookies\" in [global]).");
    }
    std::vector<int> later = s.add;
    later.insert(later.end(), s.remove.begin(), s.remove.end());
    for (int i : {s.table, s.check, s.logout}) {
        if (i > login) { later.push_back(i); }
    }
    for (int j : later) {
        for (const std::string &name : CookiesSent(s.At(j))) {
            if (!said.insert(name).second) { continue; }
            int k = setter(name, j);
            Line &about = sec.lines.back();
            if (k < 0) {
                about.notes.push_back("the cookie " + Shown(name) + ", which later requests send, is set by no recorded answer "
                                      "(a page's script may make it): the router may refuse them without it");
            } else if (k == login) {
                about.comments.push_back("Cookie " + Shown(name) + ": set by the answer of this request; kept for every later request.");
            } else if (k < login) {
                loginCookies = true;
                about.comments.push_back("Cookie " + Shown(name) + ": set before the login by GET " + Shown(PathOf(s.At(k))) +
                                         "; the login keeps it (\"login sends cookies\").");
            } else {
                about.notes.push_back("the cookie " + Shown(name) + " is set by the answer of " + s.At(k).request.method + " " +
                                      Shown(PathOf(s.At(k))) + ", after the login, and only the answers of [login] requests "
                                      "keep cookies: move that request into [login]");
            }
        }
    }
}

void Builder::Table() {
    if (s.table < 0) { return; }
    FileSection &sec = m.Tov("read table");
    sec.comments.push_back("The forwarding table as the administrator sees it; \"table entry\" of the page describes a row.");
    LineFor(s.table, Job::kRoad, sec);
    Line &fetch = sec.lines.back();
    const std::string &page = s.At(s.table).response.body;

    // A cell: an element whose whole text is one value.
    struct Cell {
        std::size_t begin, end, textBegin, textEnd;
        std::string text, var;
    };
    auto cellsOf = [&](std::size_t from, std::size_t to) {
        std::vector<Cell> cells;
        std::vector<Tag> tags = Tags(page.substr(from, to - from));
        for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
            const Tag &open = tags[i];
            const Tag &close = tags[i + 1];
            if (open.name.empty() || open.name[0] == '/' || close.name != "/" + open.name) { continue; }
            std::size_t a = from + open.end, b = from + close.begin;
            while (a < b && std::isspace(static_cast<unsigned char>(page[a]))) { ++a; }
            while (b > a && std::isspace(static_cast<unsigned char>(page[b - 1]))) { --b; }
            if (a < b) { cells.push_back({from + open.begin, from + close.end, a, b, page.substr(a, b - a), {}}); }
        }
        return cells;
    };
    std::size_t rowBegin = std::string::npos, rowEnd = std::string::npos;
    for (std::size_t at = page.find(v.host); at != std::string::npos && rowBegin == std::string::npos; at = page.find(v.host, at + 1)) {
        std::size_t b = page.rfind("<tr", at);
        std::size_t e = page.find("</tr", at);
        if (b == std::string::npos) { b = page.rfind('\n', at) == std::string::npos ? 0 : page.rfind('\n', at) + 1; }
        if (e == std::string::npos) { e = std::min(page.size(), page.find('\n', at)); }
        for (const Cell &c : cellsOf(b, e)) {
            if (c.text == v.host) {
                rowBegin = b;
                rowEnd = e;
            }
        }
    }
    if (rowBegin == std::string::npos) {
        fetch.notes.push_back("no cell of the page holds the sample host " + Shown(v.host) +
                              " alone: write \"table entry\" of [PF port page] by hand");
        return;
    }
    std::vector<Cell> cells = cellsOf(rowBegin, rowEnd);
    int router = 0, host = 0;
    for (Cell &c : cells) {
        if (c.text == v.host) { c.var = "${src_ip}"; }
        if (c.text == v.routerPort) { c.var = ++router == 1 ? "rport" : router == 2 ? "rport_end" : ""; }
        if (c.text == v.hostPort && v.hostPort != v.routerPort) { c.var = ++host == 1 ? "sport" : host == 2 ? "sport_end" : ""; }
    }
    for (Cell &c : cells) {
        bool pair = (c.var == "rport" && router >= 2) || (c.var == "sport" && host >= 2);
        if (c.var == "rport" || c.var == "sport") { c.var = "${" + c.var + (pair || ranges ? "_start}" : "}"); }
        if (c.var == "rport_end" || c.var == "sport_end") { c.var = "${" + c.var + "}"; }
    }
    // Cells side by side, nothing but tags between them, make the entry: the longest such run.
    auto beside = [&](const Cell &a, const Cell &b) {
        return TextBetween(page, a.end, b.begin).empty() && page.substr(a.end, b.begin - a.end).find('\n') == std::string::npos;
    };
    std::size_t bestFrom = 0, bestTo = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].var.empty()) { continue; }
        std::size_t j = i + 1;
        while (j < cells.size() && !cells[j].var.empty() && beside(cells[j - 1], cells[j])) { ++j; }
        if (j - i > bestTo - bestFrom) {
            bestFrom = i;
            bestTo = j;
        }
        i = j - 1;
    }
    // The protocol, in a cell beside the run, when the page writes it as its form does.
    std::string p = Lower(v.protocol);
    const std::string &form = p == "udp" ? udp : p == "tcp" ? tcp : tcpUdp;
    std::string shown;
    bool protoIn = false;
    if (bestFrom > 0 && beside(cells[bestFrom - 1], cells[bestFrom])) {
        Cell &c = cells[bestFrom - 1];
        if (!form.empty() && PercentEncode(c.text) == form) {
            c.var = "${proto}";
            --bestFrom;
            protoIn = true;
        } else if (Lower(c.text).find("tcp") != std::string::npos || Lower(c.text).find("udp") != std::string::npos) {
            shown = c.text;
        }
    }
    if (!protoIn && bestTo < cells.size() && beside(cells[bestTo - 1], cells[bestTo])) {
        Cell &c = cells[bestTo];
        if (!form.empty() && PercentEncode(c.text) == form) {
            c.var = "${proto}";
            ++bestTo;
            protoIn = true;
        } else if (shown.empty() && (Lower(c.text).find("tcp") != std::string::npos || Lower(c.text).find("udp") != std::string::npos)) {
            shown = c.text;
        }
    }
    for (const Cell &c : cells) {
        if (shown.empty() && c.var.empty() && (Lower(c.text) == "tcp" || Lower(c.text) == "udp")) { shown = c.text; }
    }
    std::string entry;
    std::size_t pos = cells[bestFrom].begin;
    for (std::size_t i = bestFrom; i < bestTo; ++i) {
        entry += page.substr(pos, cells[i].textBegin - pos) + cells[i].var;
        pos = cells[i].textEnd;
    }
    entry += page.substr(pos, cells[bestTo - 1].end - pos);
    std::size_t vars = 0;
    for (std::size_t at = entry.find("${"); at != std::string::npos; at = entry.find("${", at + 1)) { ++vars; }
    if (!PlainText(entry) || vars != bestTo - bestFrom) {
        fetch.notes.push_back("the table's row holds text a description line cannot carry: write \"table entry\" of "
                                         "[PF port page] by hand");
        return;
    }
    Line &l = m.Des(kPortPage).Add("table entry=" + entry);
    l.comments.push_back("One entry of the table page, filled like a request line of the add: the road finds each rule there.");
    if (!protoIn) {
        l.comments.push_back(shown.empty() ? "The row shows no protocol that the entry could check."
                                           : "The row shows the protocol as " + Shown(shown) + ", not as the form sends it, so the "
                                             "entry leaves it out and a rule's protocol is not checked.");
    }
    bool hasRouter = entry.find("${rport") != std::string::npos;
    bool hasHost = entry.find("${sport") != std::string::npos || v.hostPort == v.routerPort;
    if (!hasRouter || !hasHost) {
        l.notes.push_back("the entry holds not both sample ports (the row shows them apart or not at all): it checks only what it holds");
    }
}

}  // namespace pfctl::draft
