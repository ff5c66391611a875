// pfctl model draft: the whole draft in order, the page's keys, how answers are judged, and the
// two files' text with every note at the line it is about.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "draft_builder.h"

namespace pfctl::draft {

namespace {

bool Is2xx(const Entry &e) { return e.response.status >= 200 && e.response.status <= 299; }

// True for headers that do not count as the page's own. PageKeys looks at what is left, such as
// X-Requested-With.
bool BrowserHeader(const std::string &name) {
    std::string n = Lower(name);
    static const char *const kNames[] = {"accept", "accept-encoding", "accept-language", "cache-control", "connection",
                                         "content-length", "content-type", "cookie", "host", "origin", "pragma", "referer",
                                         "user-agent", "upgrade-insecure-requests", "authorization", "dnt", "priority", "te",
                                         "keep-alive", "proxy-connection", "purpose", "if-modified-since", "if-none-match"};
    for (const char *k : kNames) {
        if (n == k) { return true; }
    }
    // Also covers nameless headers, HTTP/2 pseudo-headers such as ":authority", and the family of
    // Sec-Fetch-Mode. The test for an empty name must come before n[0].
    return n.empty() || n[0] == ':' || n.rfind("sec-", 0) == 0;
}

// Tag-bounded pieces of a page's body text, such as "<p>OK</p>".
std::vector<std::string> TextPieces(const std::string &page) {
    std::vector<std::string> pieces;
    std::vector<Tag> tags = Tags(page);
    // Only a tag directly followed by its own closing tag makes a piece, so the innermost element
    // is taken: "<td><b>OK</b></td>" yields "<b>OK</b>". The bound is written i + 1 < size because
    // size - 1 would wrap around on a page without tags.
    for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
        const Tag &open = tags[i];
        const Tag &close = tags[i + 1];
        if (open.name.empty() || open.name[0] == '/' || close.name != "/" + open.name || open.name == "title" ||
            open.name == "script" || open.name == "style") {
            continue;
        }
        std::string text = page.substr(open.end, close.begin - open.end);
        if (std::any_of(text.begin(), text.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); })) {
            // The piece is copied raw, tags included and references not undone, so it can be
            // searched for in another answer as it stands.
            pieces.push_back(page.substr(open.begin, close.end - open.begin));
        }
    }
    return pieces;
}

}  // namespace

// Fills the model in a fixed order. The request lines come first, because PageKeys and Judging put
// their keys in front of what is already in the sections. PageKeys has to run before Judging,
// which uses the count of keys it leaves in globalKeys_.
void Builder::Build() {
    m.desHead = {"Drafted by pfctl model draft from a browser's recording of one session.",
                 "Check every NOTE (pfctl printed each with its line), then: pfctl db check, pfctl db install."};
    m.tovHead = m.desHead;
    // A section that never gets a line does no harm: Render leaves it out.
    for (const char *name : {"router", kGlobal, kPortPage}) { m.Des(name); }
    for (const char *name : {"login", "check login", "read table", "PF add port", "PF delete port", "logout"}) { m.Tov(name); }
    m.Des("router").Add("router type=web");
    // A user name equal to the password is not written, since that would put the password in the
    // file. The characters allowed contain no space, quote or line break, so the name cannot spill
    // out of its line.
    bool safeUser = !s.user.empty() && s.user != s.password &&
                    std::all_of(s.user.begin(), s.user.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '@'; });
    if (safeUser) {
        m.Des("router").Add("default user=" + s.user).comments.push_back(
            "The account's password is never written here: pfctl router set --user ... --password stores it encrypted.");
    }
    PlanEntryNumbers();
    Login();
    if (s.check >= 0) {
        FileSection &sec = m.Tov("check login");
        sec.comments.push_back("Fetched right after the login: the page shows \"logged in text\" of [global] only to a logged-in user.");
        LineFor(s.check, Job::kRoad, sec);
    }
    // Writes one section's requests in recorded order and notes where the browser paused between
    // two of them.
    auto run = [&](const std::vector<int> &steps, Job job, const char *name) {
        FileSection &sec = m.Tov(name);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            LineFor(steps[k], job, sec);
            // The first request of a section has none before it here to measure from.
            if (k == 0) { continue; }
            const Entry &before = s.At(steps[k - 1]);
            // The pause runs from the end of the previous answer; started is in seconds, time in
            // milliseconds. A request sent at 100.0 that took 200 ms ended at 100.2, so one sent
            // at 102.0 has a gap of 1.8 and the note suggests tovu_sleep(2).
            double gap = s.At(steps[k]).started - (before.started + before.time / 1000.0);
            // Seconds gives 0 for a time it cannot read, and measuring from 0 would report a gap
            // of decades.
            if (before.started > 0 && gap >= 0.8) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "the browser sent this %.1f s after the answer before it; if the router needs that time, put "
                              "tovu_sleep(%d) above this line",
                              gap, static_cast<int>(std::ceil(gap)));
                sec.lines.back().notes.push_back(text);
            }
        }
    };
    run(s.add, Job::kAdd, "PF add port");
    run(s.remove, Job::kDelete, "PF delete port");
    if (s.logout >= 0) { LineFor(s.logout, Job::kLogout, m.Tov("logout")); }
    Table();  // after the add, whose form names the protocols
    Cookies();
    PageKeys();
    Judging();
    m.missing = s.missing;
}

// Writes the keys that describe the router's pages, taken from what the request lines were found
// to need. What the recording leaves open becomes a note, or a commented-out key with a note.
void Builder::PageKeys() {
    FileSection &g = m.Des(kGlobal);
    FileSection &page = m.Des(kPortPage);
    std::vector<Line> keys;
    // The reference returned points into the list and holds only until the next key is added, so
    // comments and notes are attached at once.
    auto key = [&](std::vector<Line> &list, const std::string &text) -> Line & { return list.emplace_back(Line{text, {}, {}}); };
    // Keys first, the bindings that the request lines added after them.
    std::vector<Line> globalKeys;
    if (perRequest) {
        key(globalKeys, "method per request=yes").comments.push_back(
            "The pages mix GET and POST: each request line and page fetch begins with the method the browser used.");
    } else {
        // A group with no recorded request gives an empty set here, which reads as "no".
        key(globalKeys, std::string("post login=") + (methods["login"].count("POST") ? "yes" : "no"));
        key(globalKeys, std::string("post logout=") + (methods["logout"].count("POST") ? "yes" : "no"));
    }
    if (loginCookies) {
        key(globalKeys, "login sends cookies=yes").comments.push_back(
            "The login's requests send the cookies the router gave before them (a cookie of the login page, for one).");
    }
    key(globalKeys, std::string("digest=") + (s.login == LoginKind::kDigest ? "yes" : "no"));
    g.lines.insert(g.lines.begin(), globalKeys.begin(), globalKeys.end());
    // Judging adds its own keys right behind these, ahead of the bindings.
    globalKeys_ = globalKeys.size();

    std::vector<Line> pageKeys;
    key(pageKeys, "support port=single").comments.push_back(
        "The recording adds one port; a page that takes lists of ports or ranges says so with \"multi\".");
    if (ranges) {
        key(pageKeys, "support range=single").comments.push_back("The add's fields take a start and an end port, so one range fits an entry.");
    }
    if (batch) {
        key(pageKeys, "add type=all").comments.push_back("The add sends the whole table at once, a numbered group of fields per entry.");
    }
    if (!perRequest && methods["page"].count("POST") > 0) { key(pageKeys, "submit post=yes"); }
    // A header a page's script added to the forwarding page's requests.
    std::set<std::string> headers;
    std::vector<int> pageSteps = s.add;
    pageSteps.insert(pageSteps.end(), s.remove.begin(), s.remove.end());
    for (int step : pageSteps) {
        for (const NameValue &h : s.At(step).request.headers) {
            if (!BrowserHeader(h.name)) { headers.insert(h.name + ": " + h.value); }
        }
    }
    // A header can be written out only when there is exactly one and its text fits a description
    // line. The other two cases leave a commented-out key whose note says why.
    if (headers.size() == 1 && PlainText(*headers.begin())) {
        key(pageKeys, "http header=" + *headers.begin()).comments.push_back("A header the page's script sends with each change.");
    } else if (headers.size() == 1) {
        key(pageKeys, "# http header=").notes.push_back("the page's requests carry a header of their own that a description line "
                                                         "cannot hold (it has control bytes): write it by hand if the router needs it");
    } else if (headers.size() > 1) {
        Line &l = key(pageKeys, "# http header=");
        l.notes.push_back("the page's requests carry " + std::to_string(headers.size()) +
                          " headers of their own, and a page sends one: keep the one the router asks for");
    }
    if (!s.remove.empty()) {
        // A known id field means the delete removes one entry; without it the delete is described
        // as clearing the whole table.
        if (!ruleIdField.empty()) {
            key(pageKeys, "delete type=one");
            key(pageKeys, "rule id start=" + ruleIdStart).comments.push_back(
                "The delete names its entry by the field " + Shown(ruleIdField) + "; the recorded entry was " + Shown(ruleIdStart) + ".");
        } else {
            key(pageKeys, "delete type=all").comments.push_back("The delete names no entry: it clears the table.");
        }
    }
    // A limit found in the recording is written with its source. The fallback of 8 is used only
    // when entries are deleted by number, and it carries a note because the recording does not
    // show the real limit.
    if (maxRule > 0) {
        key(pageKeys, "max rule=" + std::to_string(maxRule)).comments.push_back("As " + maxRuleFrom + ".");
    } else if (!ruleIdField.empty()) {
        key(pageKeys, "max rule=8").notes.push_back(
            "how many entries the router's table holds is not in the recording: 8 is written; set the router's number");
    }
    if (!ruleIdField.empty() && !s.add.empty()) {
        bool addPicks = false;
        bool form = true;
        // Looks for the delete's id field among the fields of the first add request. If it is
        // there, the add chose the number itself and the warning below does not apply.
        for (const NameValue &p : Params(s.At(s.add.front()).request, &form)) { addPicks = addPicks || p.name == ruleIdField; }
        // Without a recorded delete there is no line in that section for lines.back() to return.
        if (!addPicks && !s.remove.empty()) {
            m.Tov("PF delete port").lines.back().notes.push_back(
                "the delete names the entry by its number (" + Shown(ruleIdField) + "=" + Shown(ruleIdStart) +
                ") and the add chose none: the router numbers its entries itself. If the entries after a deleted one move "
                "up, delete entry " + Shown(ruleIdStart) + " every time instead of ${rule_id} and skip the delete once the "
                "table has no entry left (the guide: \"A table whose entries move up\")");
        }
    }
    std::string sample = Lower(v.protocol) == "both" ? "all" : Lower(v.protocol);
    for (const auto &[name, value] : {std::pair{"tcp", &tcp}, std::pair{"udp", &udp}, std::pair{"tcp_udp", &tcpUdp}}) {
        if (!value->empty()) {
            key(pageKeys, std::string(name) + "=" + *value);
        } else if (!tcp.empty() || !udp.empty() || !tcpUdp.empty()) {
            // A protocol is reported as lacking only when the form offered at least one of the
            // three. If none was found, no protocol key is written.
            key(pageKeys, std::string("# ") + name + "=").notes.push_back(std::string("the form offers no choice for ") + name +
                                                                          ": rules of that protocol get an empty ${proto}");
        }
    }
    // Put in front of the lines already in the section, in the order the keys were added above.
    page.lines.insert(page.lines.begin(), pageKeys.begin(), pageKeys.end());
}

// Decides how the router's answers are to be judged: by a text that proves the login, by their
// status, and by a text that confirms a change. Where the recording gives no usable text, a
// commented-out key takes its place.
void Builder::Judging() {
    FileSection &g = m.Des(kGlobal);
    // Every answer of the recorded session's script requests between 200 and 299: say so.
    std::vector<int> steps = s.add;
    steps.insert(steps.end(), s.remove.begin(), s.remove.end());
    // A negative index stands for a step the session does not have.
    for (int i : {s.loginStep, s.table, s.check, s.logout}) {
        if (i >= 0) { steps.push_back(i); }
    }
    // all_of is true for an empty range, so a session without steps is ruled out first. A single
    // redirect among the answers is enough to leave the key out.
    bool all2xx = !steps.empty() && std::all_of(steps.begin(), steps.end(), [&](int i) { return Is2xx(s.At(i)); });
    std::vector<Line> keys;
    if (s.check >= 0) {
        std::string marker;
        std::string out = s.logout >= 0 ? PathOf(s.At(s.logout)) : "";
        const std::string &page = s.At(s.check).response.body;
        std::vector<Tag> tags = Tags(page);
        for (std::size_t i = 0; i < tags.size() && marker.empty(); ++i) {
            std::string target = tags[i].name == "a" ? tags[i].Attr("href") : tags[i].name == "form" ? tags[i].Attr("action") : "";
            // Compares the last part of the logout's path with the link's target, leaving out the
            // target's query: for a logout at "/cgi/logout.cgi", a link to "logout.cgi?id=7"
            // matches on "logout.cgi".
            if (target.empty() || target.substr(0, target.find('?')).find(out.substr(out.rfind('/') + 1)) == std::string::npos) { continue; }
            // The text of the link, or of the form's button: ">Logout<".
            for (std::size_t k = i; k < tags.size() && k < i + 6 && marker.empty(); ++k) {
                if (k > i && tags[k].name == "/form") { break; }
                std::size_t from = tags[k].end;
                std::size_t to = k + 1 < tags.size() ? tags[k + 1].begin : page.size();
                std::string text = page.substr(from, to - from);
                bool blank = std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
                if (!blank && PlainText(text)) { marker = ">" + text + "<"; }
            }
        }
        bool onLoginPage = false;
        // Checks the pages fetched before the login step. A text they show as well would prove
        // nothing about being logged in.
        for (int i = 0; i < std::max(s.loginStep, 0); ++i) { onLoginPage = onLoginPage || s.At(i).response.body.find(marker) != std::string::npos; }
        if (!marker.empty() && !onLoginPage) {
            keys.push_back({"logged in text=" + marker, {"What [check login]'s page shows only to a logged-in user: the logout."}, {}});
        } else {
            keys.push_back({"# logged in text=", {}, {"no text of [check login]'s page shows the login took (the logout's text is missing, or "
                                                      "the login page shows it too): write one, or the login is not checked"}});
        }
    }
    if (all2xx) {
        keys.push_back({"answer status=2xx", {"Every answer the recording got for these requests was between 200 and 299."}, {}});
    }
    keys.push_back({"# error text=", {"No error answer was recorded: an error page's own text here refuses a request that gets it."}, {}});
    // With 4 keys from PageKeys followed by 3 bindings, these go in at index 4, between the two
    // groups. The smaller of the two numbers keeps the position inside the list.
    g.lines.insert(g.lines.begin() + static_cast<long>(std::min(g.lines.size(), globalKeys_)), keys.begin(), keys.end());

    // A text the add's and the delete's answers both show, and the table page does not.
    if (s.add.empty()) { return; }
    // The last request of the add is the one whose answer is examined.
    const Entry &added = s.At(s.add.back());
    if (added.response.status >= 300 && added.response.status < 400) {
        m.Des(kPortPage).Add("# success text=").comments.push_back(
            "The add is answered with a redirect, which shows no text: the table read back confirms each rule.");
        return;
    }
    std::string chosen;
    for (const std::string &piece : TextPieces(added.response.body)) {
        // A piece that holds the recorded rule's own port or host would not turn up for another
        // rule.
        if (!PlainText(piece) || piece.find(v.routerPort) != std::string::npos || piece.find(v.host) != std::string::npos) { continue; }
        // With no delete recorded, the add's answer alone decides.
        bool inRemove = s.remove.empty() || s.At(s.remove.back()).response.body.find(piece) != std::string::npos;
        // A text the table page also shows would be found whether or not the change was accepted.
        bool inTable = s.table >= 0 && s.At(s.table).response.body.find(piece) != std::string::npos;
        if (inRemove && !inTable) {
            // The first piece that fits is taken, in page order.
            chosen = piece;
            break;
        }
    }
    if (!chosen.empty()) {
        m.Des(kPortPage).Add("success text=" + chosen).comments.push_back("Shown by the answers of the add and of the delete.");
    } else {
        m.Des(kPortPage).Add("# success text=").comments.push_back(
            "The add's and the delete's answers share no text that the table page lacks: the table read back confirms each rule.");
    }
}

// Builds once to learn which methods each group of requests used. If a group other than "road"
// used more than one, say GET and POST, the draft is built again with the method written per
// request. The second pass takes a new Builder, since Build adds to its model and would otherwise
// double the lines.
Model Draft(const Recording &recording, const Samples &samples) {
    Session session = FindSession(recording, samples);
    Builder first(session, samples, false);
    first.Build();
    bool mixed = std::any_of(first.methods.begin(), first.methods.end(), [](const auto &g) { return g.first != "road" && g.second.size() > 1; });
    if (!mixed) { return first.m; }
    Builder second(session, samples, true);
    second.Build();
    return second.m;
}

// Appends to the two texts and the list of notes without clearing them, so the caller should pass
// them in empty. Each note is returned with its file and the number of the line it concerns.
void Render(const Model &model, std::string *des, std::string *tov, std::vector<Note> *notes) {
    auto one = [&](const std::vector<std::string> &head, const std::vector<FileSection> &sections, const char *file, std::string *out) {
        int line = 0;
        auto put = [&](const std::string &text) {
            std::string clean;
            // Recorded text can contain line breaks. Turning them into spaces makes each call
            // write exactly one line, which keeps the count right and stops such text from
            // starting a line of its own.
            for (char c : text) { clean += c == '\n' || c == '\r' || c == '\0' ? ' ' : c; }
            *out += clean + "\n";
            ++line;
        };
        for (const std::string &h : head) { put("# " + h); }
        for (const FileSection &s : sections) {
            // Skips the section's comments along with its heading.
            if (s.lines.empty()) { continue; }
            put("");
            for (const std::string &c : s.comments) { put("# " + c); }
            put("[" + s.name + "]");
            for (const Line &l : s.lines) {
                for (const std::string &c : l.comments) { put("# " + c); }
                for (const std::string &n : l.notes) { put("# NOTE: " + n); }
                put(l.text);
                for (const std::string &n : l.notes) { notes->push_back({file, line, n}); }
            }
        }
    };
    one(model.desHead, model.des, "router.des", des);
    one(model.tovHead, model.tov, "router.tov", tov);
}

}  // namespace pfctl::draft
