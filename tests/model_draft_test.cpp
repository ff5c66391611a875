// pfctl model draft as a router-database author uses it: a real headless Chromium clicks
// through each simulated router (log in, add one forward with the sample values, look at the
// table, delete it, log out), the recording is drafted into a model, the notes the drafter prints
// are the only edits made, and the model is checked, installed and applied; the router's own
// table must then hold exactly the rules. Then recordings that lack something, are broken, huge
// or hostile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/programs.h"
#include "support/recorder.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tovutest::Lines;
using Outcome = tovutest::ProgramResult;
using tovutest::ReadFile;
using tovutest::WriteFile;

constexpr const char *kPfctl = PFCTL_PATH;
// The hand-written Authorization header in HarEntry and the page texts of PageShowsThePassword
// spell this same value out, so a change here has to be made there too.
constexpr const char *kPassword = "Sesame-7f3e";
constexpr const char *kHar = "/var/tmp/session.har";
constexpr const char *kDraft = "/var/tmp/draft";
// Has to match kDraft plus the brand, model and version DraftRecording passes, since the tests
// read the drafted files back from here.
constexpr const char *kVersionDir = "/var/tmp/draft/samplenet/drafted/1.0";
constexpr int kPort = 8080;

// Keeps stdout and stderr apart, so that NotesOf reads only what pfctl printed as its result and a
// test can look for an error in err alone.
Outcome Pfctl(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {kPfctl};
    argv.insert(argv.end(), args.begin(), args.end());
    tovutest::ProgramOptions options;
    options.input = input;
    options.mergeError = false;
    return tovutest::RunProgram(argv, options);
}

// The draft goes to kDraft under the names that make up kVersionDir. The password travels on
// standard input as one line, because of --password-stdin.
Outcome DraftRecording(const std::string &har, const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {"model", "draft", har, "-o", kDraft, "--brand", "samplenet", "--model", "drafted",
                                     "--version", "1.0", "--user", "admin", "--password-stdin"};
    args.insert(args.end(), more.begin(), more.end());
    return Pfctl(args, std::string(kPassword) + "\n");
}

// "FILE:LINE: text" lines of the drafter's output.
struct PrintedNote {
    // An absolute path, ready to be opened by an edit.
    std::string file;
    // Counts from 1, so the edits index their vector of lines with line - 1.
    int line;
    std::string text;
};

// Picks the notes out of the other output. A line counts only if all of it matches: an absolute
// path ending in router.des or router.tov, a number and a text. For "/x/router.tov:12: put
// tovu_sleep(2) above this line", group 1 is the path, group 3 the 12 and group 4 the text; group
// 2 is just the extension and is skipped.
std::vector<PrintedNote> NotesOf(const std::string &out) {
    std::vector<PrintedNote> notes;
    static const std::regex kNote("^(/[^:]+/router\\.(des|tov)):([0-9]+): (.*)$");
    for (const std::string &l : Lines(out)) {
        std::smatch m;
        if (std::regex_match(l, m, kNote)) { notes.push_back({m[1], std::stoi(m[3]), m[4]}); }
    }
    return notes;
}

std::vector<std::string> FileLines(const std::string &path) { return Lines(ReadFile(path)); }

// Every line gets its line end back, the last one included, so text appended later starts on a
// line of its own.
void WriteLines(const std::string &path, const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) { text += l + "\n"; }
    WriteFile(path, text);
}

// The edits the notes name, each at the note's own file and line.
using Edit = std::function<void(const PrintedNote &)>;

void PauseAbove(const PrintedNote &n) {
    std::smatch m;
    // The call to insert is taken from the note itself, so the length of the pause is the
    // drafter's choice and not this test's.
    ASSERT_TRUE(std::regex_search(n.text, m, std::regex("put (tovu_sleep\\([0-9]+\\)) above this line"))) << n.text;
    std::vector<std::string> lines = FileLines(n.file);
    lines.insert(lines.begin() + (n.line - 1), m[1].str());
    WriteLines(n.file, lines);
}

void SetEntries(const PrintedNote &n) {
    std::vector<std::string> lines = FileLines(n.file);
    // Makes sure the note points at the very line to change; a wrong line number would otherwise
    // overwrite some other setting.
    ASSERT_EQ(lines[static_cast<std::size_t>(n.line - 1)].rfind("max rule=", 0), 0u) << lines[static_cast<std::size_t>(n.line - 1)];
    // The rules applied later fill four entries of this router's table, well below 16.
    lines[static_cast<std::size_t>(n.line - 1)] = "max rule=16";
    WriteLines(n.file, lines);
}

// "delete entry 1 every time instead of ${rule_id} and skip the delete once the table has no
// entry left": the guide's recipe, a helper that counts the table's rows.
void DeleteFirstWhileAny(const PrintedNote &n) {
    std::vector<std::string> lines = FileLines(n.file);
    // A reference into lines, so the replacement has to be finished before the insert below, which
    // may move the vector's strings.
    std::string &del = lines[static_cast<std::size_t>(n.line - 1)];
    std::size_t at = del.find("${rule_id}");
    ASSERT_NE(at, std::string::npos) << del;
    // 10 is the length of "${rule_id}".
    del.replace(at, 10, "1");
    std::smatch m;
    std::string page;
    // Looks for the line that is nothing but the call fetching the delete page, with or without a
    // number after del_page. Without a break the last such line wins. Its text is reused as the
    // argument of the counting script, so the rows are counted on the page the draft already
    // reads.
    for (const std::string &l : lines) {
        if (std::regex_match(l, m, std::regex("\\$\\{tovu_custom_del_page[0-9]* 0\\}"))) { page = l; }
    }
    ASSERT_FALSE(page.empty());
    // Both lines go above the delete, the count first, because the condition on the second line
    // compares that count with 0.
    lines.insert(lines.begin() + (n.line - 1), {"${tovu_custom_del_rows 0}", "tovu_if_greater_than(${tovu_custom_del_rows 0},0,1)"});
    WriteLines(n.file, lines);
    const std::string des = fs::path(n.file).replace_filename("router.des").string();
    // The script line only uses tovu_custom_del_rows; its definition belongs in the router.des
    // beside it. WriteFile gets the whole content, old text plus the new line.
    WriteFile(des, ReadFile(des) + "${tovu_custom_del_rows 0}=tovu_exec_and_get_output(count_rows.sh," + page + ")\n");
    // grep -c counts matching lines, not matches, so this gives the number of entries only as long
    // as the page puts each delete link on its own line. With no match it still prints 0, which is
    // what the condition needs for an empty table.
    WriteFile(fs::path(n.file).replace_filename("count_rows.sh").string(), "grep -c 'nat_del.cgi' \"$1\"\n");
}

// One simulated router and what the test expects of it. The number of edits has to equal the
// number of notes the drafter prints, so an empty list says that the draft works as it was
// written. The table is compared row by row, order included.
struct Personality {
    const char *name;
    const char *session;
    std::vector<std::pair<std::string, Edit>> edits;  // a text each printed note holds, and its edit
    std::vector<std::string> table;                   // the router's own table after the apply
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of Personality;
// a failure then shows the name instead of the object's bytes.
void PrintTo(const Personality &p, std::ostream *os) { *os << p.name; }

// Each table is the result of the same three rules. A row shows the internal port before the
// external one: --sport 8080 --rport 80 becomes "80 8080". The UDP range 5000-5001 takes two rows
// on routers whose entries hold one port, which makes four rows, and a single row on "c", which
// makes three. Protocol "all" appears as "both".
const Personality kPersonalities[] = {
    {"BasicAuthGetPages", "a", {},
     {"port 1 tcp 192.168.1.20 80 8080 on", "port 2 udp 192.168.1.30 5000 5000 on", "port 3 udp 192.168.1.30 5001 5001 on",
      "port 4 both 192.168.1.40 2222 22 on"}},
    {"FormLoginWithDigest", "b", {},
     {"rules - tcp 192.168.1.20 80 8080 on", "rules - udp 192.168.1.30 5000 5000 on", "rules - udp 192.168.1.30 5001 5001 on",
      "rules - both 192.168.1.40 2222 22 on"}},
    // The recording shows the table's numbered rows but not that the router needs a moment.
    {"DigestAuthWholeTable", "c", {{"tovu_sleep", PauseAbove}},
     {"rules 1 tcp 192.168.1.20 80 8080 on", "rules 2 udp 192.168.1.30 5000-5001 5000-5001 on",
      "rules 3 both 192.168.1.40 2222 22 on"}},
    // Neither how many entries the table takes nor that they move up is in one recording.
    {"CookieBeforeLoginAndDeleteLinks", "d", {{"how many entries", SetEntries}, {"move up", DeleteFirstWhileAny}},
     {"nat 1 tcp 192.168.1.20 80 8080 on", "nat 2 udp 192.168.1.30 5000 5000 on", "nat 3 udp 192.168.1.30 5001 5001 on",
      "nat 4 both 192.168.1.40 2222 22 on"}},
};

class RecordedSession : public testing::TestWithParam<Personality> {
protected:
    // The router has to listen before Record sends the browser to it, and its port and password
    // have to be those the recording and the later router set use.
    void SetUp() override {
        ASSERT_TRUE(tovutest::InstallSampleDatabase().empty());
        tovutest::SimRouterOptions options;
        options.personality = GetParam().session;
        options.port = kPort;
        options.password = kPassword;
        ASSERT_TRUE(router_.Start(options));
    }

    // Returns an empty string on success, otherwise text that the caller's ASSERT_EQ prints.
    std::string Record() {
        tovutest::RecordOptions o;
        o.session = GetParam().session;
        o.url = "http://127.0.0.1:" + std::to_string(kPort);
        o.har = kHar;
        o.password = kPassword;
        return tovutest::RecordSession(o);
    }

    // A member, so that the recording and both applies meet the same router with the same table.
    // What the recorded session added must therefore be deleted again by its end, or it would show
    // up in the final comparison.
    tovutest::SimRouter router_;
};

TEST_P(RecordedSession, IsDraftedInstalledAndAppliedWithOnlyTheEditsItsNotesName) {
    const Personality &p = GetParam();
    ASSERT_EQ(Record(), "");

    Outcome drafted = DraftRecording(kHar);
    ASSERT_EQ(drafted.rc, 0) << testing::PrintToString(drafted);
    std::vector<PrintedNote> notes = NotesOf(drafted.out);
    // A note too many or too few stops the test here: the first is work the author was not
    // expected to have, the second a hint the draft failed to give.
    ASSERT_EQ(notes.size(), p.edits.size()) << drafted.out;
    // The last edit first, so that inserted lines do not move the lines the other notes name.
    std::sort(notes.begin(), notes.end(), [](const PrintedNote &a, const PrintedNote &b) {
        return a.file != b.file ? a.file < b.file : a.line > b.line;
    });
    for (const PrintedNote &n : notes) {
        // Notes are matched by a piece of their text, not by position, so the sort above does not
        // disturb the pairing.
        auto edit = std::find_if(p.edits.begin(), p.edits.end(), [&](const auto &e) { return n.text.find(e.first) != std::string::npos; });
        ASSERT_NE(edit, p.edits.end()) << "a note no edit answers: " << n.text;
        edit->second(n);
    }
    // The recording held the password in a header, a form field or a digest's input: nothing
    // the drafter wrote or printed has it.
    for (const std::string &text : {drafted.out + drafted.err, ReadFile(std::string(kVersionDir) + "/router.des"),
                                    ReadFile(std::string(kVersionDir) + "/router.tov")}) {
        // Runs after the edits, so it covers the files in the state in which they get installed.
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
    EXPECT_EQ(ReadFile("/var/tmp/draft/samplenet/drafted/generic"), "version=1.0\n");
    // The full output is compared, so even a remark that leaves the model usable fails the test.
    Outcome check = Pfctl({"db", "check", kDraft});
    EXPECT_EQ(check.out, "1 model checked, no problems\n") << testing::PrintToString(check);

    // Comes before router set, which refers to the brand, model and version installed here.
    ASSERT_EQ(Pfctl({"db", "install", kDraft}).rc, 0);
    Outcome set = Pfctl({"router", "set", "127.0.0.1", "--brand", "samplenet", "--model", "drafted", "--version", "1.0",
                         "--conn-port", std::to_string(kPort), "--user", "admin", "--password-stdin"},
                        std::string(kPassword) + "\n");
    ASSERT_EQ(set.rc, 0) << testing::PrintToString(set);
    // Ports and addresses differ from the recorded sample values, so a draft that kept a recorded
    // value instead of a variable would give a wrong table. The first element spells out its type
    // because the element type cannot be deduced from bare braces.
    for (const std::vector<std::string> &rule : {std::vector<std::string>{"--sport", "8080", "--rport", "80", "--proto", "tcp", "--ip", "192.168.1.20"},
                                                 {"--sport", "5000-5001", "--rport", "5000-5001", "--proto", "udp", "--ip", "192.168.1.30"},
                                                 {"--sport", "22", "--rport", "2222", "--proto", "all", "--ip", "192.168.1.40"}}) {
        std::vector<std::string> args = {"rules", "add"};
        args.insert(args.end(), rule.begin(), rule.end());
        ASSERT_EQ(Pfctl(args).rc, 0);
    }
    // Twice: the second run deletes what the first added before it adds them again.
    for (int run = 1; run <= 2; ++run) {
        Outcome applied = Pfctl({"apply", "127.0.0.1"});
        EXPECT_EQ(applied.rc, 0) << "run " << run << "\n" << testing::PrintToString(applied);
        // The same table is expected after both runs. If the second run failed to delete, its rows
        // would come on top of the first run's and the comparison would fail.
        EXPECT_EQ(router_.Table(), p.table) << "run " << run;
    }
}

// The last argument names each case; GoogleTest accepts only letters, digits and underscores
// there, and the names have to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Personalities, RecordedSession, testing::ValuesIn(kPersonalities),
                         [](const testing::TestParamInfo<Personality> &param) { return std::string(param.param.name); });

// A browser's "Export HAR (sanitized)" drops Cookie, Set-Cookie and Authorization: the draft is
// still written, with a plain list of what the recording lacks.
struct Sanitized {
    const char *name;
    const char *session;
    // The labels of the printed list, colon included, in the order they are printed.
    std::vector<std::string> lacks;
};

void PrintTo(const Sanitized &s, std::ostream *os) { *os << s.name; }

// Basic authentication lives in the Authorization header, so removing that header removes the
// login itself. A form login is sent as form fields, which stay, and only its cookies are lost.
const Sanitized kSanitized[] = {
    {"BasicAuthLosesTheLogin", "a", {"the login:", "cookies:"}},
    {"FormLoginKeepsItsFieldsButNotTheCookies", "d", {"cookies:"}},
};

class SanitizedRecording : public testing::TestWithParam<Sanitized> {};

TEST_P(SanitizedRecording, GivesADraftAndWhatIsMissing) {
    ASSERT_TRUE(tovutest::InstallSampleDatabase().empty());
    tovutest::SimRouter router;
    tovutest::SimRouterOptions options;
    options.personality = GetParam().session;
    options.password = kPassword;
    ASSERT_TRUE(router.Start(options));
    tovutest::RecordOptions o;
    o.session = GetParam().session;
    o.url = "http://127.0.0.1:8080";
    o.har = kHar;
    o.password = kPassword;
    ASSERT_EQ(tovutest::RecordSession(o), "");
    Json har = Json::parse(ReadFile(kHar));
    for (Json &e : har["log"]["entries"]) {
        for (const char *side : {"request", "response"}) {
            Json &headers = e[side]["headers"];
            // remove_if moves the headers to keep to the front and erase cuts off the rest;
            // neither alone would shorten the array.
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const Json &h) {
                                             std::string n = h["name"];
                                             // Header names are case-insensitive, and recordings
                                             // over HTTP/2 write them in lower case, so the
                                             // comparison is made on a lowered copy.
                                             std::transform(n.begin(), n.end(), n.begin(), ::tolower);
                                             return n == "cookie" || n == "set-cookie" || n == "authorization";
                                         }),
                          headers.end());
            // HAR lists cookies a second time in an array beside the headers. It has to be emptied
            // too, or the recording would still hold them.
            e[side]["cookies"] = Json::array();
        }
    }
    WriteFile("/var/tmp/sanitized.har", har.dump());

    // Without the password the sanitized basic recording shows no login at all.
    Outcome r = Pfctl({"model", "draft", "/var/tmp/sanitized.har", "-o", kDraft, "--brand", "samplenet", "--model",
                       "drafted", "--version", "1.0"});

    EXPECT_EQ(r.rc, 3) << testing::PrintToString(r);
    EXPECT_TRUE(tovutest::FileExists(std::string(kVersionDir) + "/router.des"));
    EXPECT_TRUE(tovutest::FileExists(std::string(kVersionDir) + "/router.tov"));
    // If the heading is not printed, find gives npos; min turns that into the length, so substr
    // returns an empty string instead of throwing, and the comparison below fails with the whole
    // output shown.
    std::string lacks = r.out.substr(std::min(r.out.size(), r.out.find("the recording lacks:")));
    std::vector<std::string> items;
    for (const std::string &l : Lines(lacks)) {
        // Keeps the label up to and including the colon: in "  - cookies: ..." the colon is at
        // index 11, so 11 - 4 + 1 = 8 characters from index 4 give "cookies:". The explanation
        // after it can change without breaking the test.
        if (l.rfind("  - ", 0) == 0) { items.push_back(l.substr(4, l.find(':') - 4 + 1)); }
    }
    EXPECT_EQ(items, GetParam().lacks) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Exports, SanitizedRecording, testing::ValuesIn(kSanitized),
                         [](const testing::TestParamInfo<Sanitized> &param) { return std::string(param.param.name); });


// ------------------------------------------------------------------ broken, huge and hostile

// A small recording written by hand: the parser's fixture, never in place of the browser's.
Json HarEntry(const std::string &method, const std::string &url, int status, const std::string &body,
              const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    // Json::array() is spelled out here and below because an empty braced list would not become a
    // JSON array.
    Json h = Json::array();
    // Basic authentication, as a browser's recording shows it: admin and the password.
    h.push_back({{"name", "Authorization"}, {"value", "Basic YWRtaW46U2VzYW1lLTdmM2U="}});
    for (const auto &[n, v] : headers) { h.push_back({{"name", n}, {"value", v}}); }
    // Only what a HAR entry for a GET needs; there is no postData, so a form sent by POST cannot
    // be described with this helper.
    return {{"startedDateTime", "2027-01-04T12:00:00.000Z"},
            {"time", 5},
            {"request", {{"method", method}, {"url", url}, {"headers", h}, {"cookies", Json::array()}}},
            {"response", {{"status", status}, {"headers", Json::array()}, {"cookies", Json::array()},
                          {"content", {{"mimeType", "text/html"}, {"text", body}}}, {"redirectURL", ""}}}};
}

// Taking a vector makes entries an array for any number of them, and Har({}) gives a well-formed
// recording without requests.
Json Har(const std::vector<Json> &entries) {
    return {{"log", {{"version", "1.2"}, {"creator", {{"name", "hand"}, {"version", "1"}}}, {"entries", entries}}}};
}

constexpr const char *kBase = "http://192.168.1.1";
const std::string kTablePage =
    "<html><body><form action=\"/set.cgi\"><select name=\"proto\"><option value=\"TCP\">TCP</option>"
    "<option value=\"UDP\">UDP</option></select></form>\n"
    "<table><tr><td>TCP</td><td>192.168.1.234</td><td>47011</td><td>47012</td></tr></table>"
    "<a href=\"/logout.cgi\">Logout</a></body></html>\n";

// The whole session of a basic-authentication router, by hand.
std::vector<Json> PlainSession() {
    // Tests change entries by index, so the order matters: 0 start page, 1 table page, 2 add, 3
    // table with the new row, 4 delete, 5 logout.
    return {HarEntry("GET", std::string(kBase) + "/index.htm", 200, "<p>Welcome</p><a href=\"/logout.cgi\">Logout</a>"),
            HarEntry("GET", std::string(kBase) + "/fw.htm", 200, kTablePage),
            HarEntry("GET", std::string(kBase) + "/set.cgi?name=pfdraft&ext=47011&int=47012&host=192.168.1.234&proto=TCP", 200,
                     "<p>OK</p>"),
            HarEntry("GET", std::string(kBase) + "/fw.htm", 200, kTablePage),
            HarEntry("GET", std::string(kBase) + "/del.cgi?action=clear", 200, "<p>OK</p>"),
            HarEntry("GET", std::string(kBase) + "/logout.cgi", 200, "<p>Bye</p>")};
}

// One input and how pfctl has to answer it. Within these tests, 1 means refused with nothing
// written, 3 means a draft was written but the recording lacks something, and 0 means a draft with
// nothing lacking.
struct BadInput {
    const char *name;
    std::function<void(const std::string &)> make;
    int rc;
    const char *says;  // in what pfctl prints
};

void PrintTo(const BadInput &b, std::ostream *os) { *os << b.name; }

const BadInput kBadInputs[] = {
    {"NotJson", [](const std::string &p) { WriteFile(p, "<html><body>not a recording</body></html>\n"); }, 1, "not one whole JSON document"},
    {"Empty", [](const std::string &p) { WriteFile(p, ""); }, 1, "not one whole JSON document"},
    {"Truncated",
     [](const std::string &p) {
         // Half of a valid recording, so it begins as proper JSON and ends in the middle, unlike
         // NotJson, which is wrong from the first character.
         std::string whole = Har(PlainSession()).dump();
         WriteFile(p, whole.substr(0, whole.size() / 2));
     },
     1, "breaks off"},
    {"JsonButNoHar", [](const std::string &p) { WriteFile(p, "{\"log\": {\"version\": \"1.2\"}, \"entries\": []}"); }, 1, "no HAR recording"},
    {"NestedWithoutEnd", [](const std::string &p) { WriteFile(p, std::string(100000, '[')); }, 1, "nested deeper"},
    {"Folder", [](const std::string &p) { fs::create_directories(p); }, 1, "not a regular file"},
    {"Fifo", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, 1, "not a regular file"},
    {"Huge",
     [](const std::string &p) {
         // ftruncate sets the size without writing data: 100 << 20 is 104857600 bytes, above the
         // 67108864 allowed, yet the file takes hardly any disk space where sparse files are
         // supported.
         int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_EQ(ftruncate(fd, 100LL << 20), 0);
         close(fd);
     },
     1, "more than the 67108864 bytes a recording may have"},
    {"NoRequests", [](const std::string &p) { WriteFile(p, Har({}).dump()); }, 3, "any request to a router"},
    // A router whose pages show the password: the draft would carry it, so nothing is written.
    {"PageShowsThePassword",
     [](const std::string &p) {
         // The password DraftRecording hands over turns up in the answers to the add (2) and the
         // delete (4).
         std::vector<Json> e = PlainSession();
         e[2]["response"]["content"]["text"] = "<p>Saved for Sesame-7f3e</p>";
         e[4]["response"]["content"]["text"] = "<p>Saved for Sesame-7f3e</p>";
         WriteFile(p, Har(e).dump());
     },
     1, "would hold the router's password"},
};

class BadRecording : public testing::TestWithParam<BadInput> {};

TEST_P(BadRecording, IsRefusedOrDraftedNeverACrash) {
    const std::string path = "/var/tmp/bad.har";
    // An earlier case may have left a folder or a FIFO at this path. Opening a FIFO for writing
    // would wait for a reader, so whatever is there is removed first.
    fs::remove_all(path);
    // The last check asks whether kDraft exists, so a draft from an earlier test has to be gone.
    fs::remove_all(kDraft);
    GetParam().make(path);
    // For the FIFO nobody writes, so a plain blocking open for reading would hang here; the file's
    // type has to be checked without that.
    Outcome r = DraftRecording(path);
    EXPECT_EQ(r.rc, GetParam().rc) << testing::PrintToString(r);
    EXPECT_NE((r.out + r.err).find(GetParam().says), std::string::npos) << testing::PrintToString(r);
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos);
    // Only for refusals: NoRequests ends with 3, and that code goes with a written draft.
    if (GetParam().rc == 1) { EXPECT_FALSE(tovutest::FileExists(kDraft)) << "a refused recording left a draft"; }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadRecording, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput> &param) { return std::string(param.param.name); });

// A plain TEST may share the name BadRecording, because the parameterised suite is registered as
// Inputs/BadRecording.
TEST(BadRecording, IsRefusedAboveTheCapTheDefaultsSet) {
    ASSERT_TRUE(tovutest::InstallSampleDatabase().empty());
    // Lowers the cap instead of enlarging the file: six entries with their headers and two copies
    // of the table page come to more than 1000 bytes.
    tovutest::SetDefaultsValue("model_draft_max_bytes", "1000");
    WriteFile("/var/tmp/small.har", Har(PlainSession()).dump());
    Outcome r = DraftRecording("/var/tmp/small.har");
    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_NE(r.err.find("more than the 1000 bytes a recording may have (model_draft_max_bytes)"), std::string::npos) << r.err;
}

// Values a router or a page could send to break the script: none changes its structure.
TEST(HostileRecording, ItsValuesNeverChangeTheScriptsStructure) {
    // Starts from a session that can be drafted and changes only values, so a draft should still
    // come out and its structure can be examined.
    std::vector<Json> e = PlainSession();
    // Script syntax, line ends and terminal escapes (ESC, and CSI as a C1 control in UTF-8).
    const std::string evil = "${user}\n[login]\nx,y)}\x1b]0;owned\x07\xc2\x9b" "2J";
    // Decoded, note holds ${pass}, a line end and then [login] on a line of its own, which would
    // be a variable and a section header if copied into the script as they are.
    e[2]["request"]["url"] = std::string(kBase) + "/set.cgi?name=pfdraft&ext=47011&int=47012&host=192.168.1.234&proto=TCP&note=" +
                             "%24%7Bpass%7D%0A%5Blogin%5D%0Ahttp%3A%2F%2Fx%2C1&s=%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    // A header value with a line end inside, which would start a second header if it were sent
    // unchanged.
    e[2]["request"]["headers"].push_back({{"name", "X-Evil"}, {"value", "a\r\nInjected: b"}});
    // The ordinary table page follows the hostile fields, so the form and the table are still
    // there. The hidden field's name has a comma and a closing bracket, the characters that
    // separate and end arguments in script calls.
    e[1]["response"]["content"]["text"] =
        std::string("<select name=\"proto\"><option value=\"T${pass}\">TCP</option></select>\n"
                    "<input type=\"hidden\" name=\"t,k)\x1b[2J\" value=\"abc123def456\">\n") + kTablePage;
    // The row keeps the sample address and the external port, while the protocol cell carries the
    // hostile text and the last cell ${pass} where 47012 would stand.
    e[3]["response"]["content"]["text"] = "<table><tr><td>" + evil + "</td><td>192.168.1.234</td><td>47011</td><td>${pass}</td></tr></table>";
    e[4]["response"]["content"]["text"] = "<p>" + evil + "</p>";
    // dump() throws on invalid UTF-8, which is why evil writes its C1 control as the two bytes c2
    // 9b. The literal is split after them because the 2 of "2J" would otherwise be read as part of
    // the hex escape.
    WriteFile("/var/tmp/hostile.har", Har(e).dump());

    Outcome r = DraftRecording("/var/tmp/hostile.har");

    ASSERT_TRUE(r.rc == 0 || r.rc == 3) << testing::PrintToString(r);
    // Printed text has to be plain ASCII. Bytes from 0x80 up fail whether char is signed
    // (negative, below 0x20) or unsigned (not below 0x7f), and a tab fails as well.
    for (char c : r.out + r.err) { EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "a control byte printed"; }
    static const std::set<std::string> kSections = {"router", "global", "PF port page", "login", "check login", "read table",
                                                    "PF add port", "PF delete port", "logout"};
    static const std::regex kVariable("\\$\\{([^}]*)\\}");
    for (const char *file : {"/router.des", "/router.tov"}) {
        for (const std::string &line : FileLines(std::string(kVersionDir) + file)) {
            // Looser than the check of the printed text: the cast lets bytes from 0x80 up pass, so
            // UTF-8 text may stand in the files, and tabs are allowed.
            for (char c : line) { EXPECT_TRUE(c == '\t' || static_cast<unsigned char>(c) >= 0x20) << "a control byte in " << line; }
            // The first and last characters, the brackets, are cut off before the lookup.
            if (!line.empty() && line[0] == '[') { EXPECT_TRUE(kSections.count(line.substr(1, line.size() - 2)) > 0) << line; }
            // Comment lines may quote recorded text, so variables in them are not looked at; the
            // control byte check above has already covered them.
            if (line.empty() || line[0] == '#') { continue; }
            for (auto it = std::sregex_iterator(line.begin(), line.end(), kVariable); it != std::sregex_iterator(); ++it) {
                std::string name = (*it)[1];
                // The names a draft may use by itself. Plain user and pass are not among them, so
                // a ${user} or ${pass} copied from the recording is caught. Names starting with
                // tovu_custom_ are matched by prefix, because arguments can follow inside the
                // braces, as in ${tovu_custom_del_page 0}.
                static const std::set<std::string> kOurs = {"http", "router_ip", "router_port", "comment", "rport", "sport",
                                                            "src_ip", "proto", "user_url", "pass_url"};
                EXPECT_TRUE(kOurs.count(name) > 0 || name.rfind("tovu_custom_", 0) == 0) << name << " in " << line;
            }
        }
    }
    Outcome check = Pfctl({"db", "check", kDraft});
    EXPECT_EQ(check.out, "1 model checked, no problems\n") << testing::PrintToString(check);
}

}  // namespace
