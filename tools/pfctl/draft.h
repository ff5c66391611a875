// pfctl model draft: a router model drafted from a browser's recording (HAR 1.2) of one session
// with the router. The recording is read (draft_har.cpp), its pages scanned (draft_html.cpp), the
// session's requests told apart (draft_find.cpp), turned into script lines and description keys
// (draft_lines.cpp, draft_model.cpp) and written with a note wherever the recording could not
// tell (draft_keys.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pfctl.h"

namespace pfctl::draft {

struct NameValue {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string url;
    std::vector<NameValue> headers;
    std::vector<NameValue> cookies;
    bool hasPost = false;
    std::string postMime;
    std::string postText;
    std::vector<NameValue> postParams;  // as the recorder parsed them, when it gave no text
};

struct Response {
    int status = 0;
    std::vector<NameValue> headers;
    std::vector<NameValue> cookies;  // set by this answer
    std::string mime;
    std::string body;
    std::string encoding;
    bool bodyCut = false;  // longer than any answer the library takes
    std::string redirect;
};

struct Entry {
    int number = 0;               // 1-based, in the recording's order
    double started = 0;           // seconds, from startedDateTime
    double time = 0;              // milliseconds the exchange took
    std::string resourceType;     // the recorder's own field, when it has one
    Request request;
    Response response;
};

struct Recording {
    std::vector<Entry> entries;
};

// Reads a HAR recording of at most maxBytes bytes. False, with the reason, for a file that is not
// a regular file, is larger, is not one whole JSON document, or is not a HAR log.
bool ReadHar(const std::string &path, std::uint64_t maxBytes, Recording *out, std::string *why);

// The values the author used in the recorded session.
struct Samples {
    std::string brand, model, version;
    std::string user;
    std::string password;  // never written, never printed
    std::string host = "192.168.1.234";
    std::string routerPort = "47011";
    std::string hostPort = "47012";
    std::string protocol = "tcp";
    std::string name = "pfdraft";
};

// --- pages ------------------------------------------------------------------------------------

struct Tag {
    std::string name;  // lower case; "/a" for a closing tag
    std::vector<NameValue> attributes;  // names lower case, values unescaped
    std::size_t begin = 0;  // offset of "<"
    std::size_t end = 0;    // offset after ">"
    std::string Attr(const std::string &name) const;
    bool Has(const std::string &name) const;
};

// Every tag of a page, in order; text between tags is left to the caller.
std::vector<Tag> Tags(const std::string &page);
std::string UnescapeHtml(const std::string &text);
// The visible text between two offsets of the page, tags dropped and blanks folded.
std::string TextBetween(const std::string &page, std::size_t begin, std::size_t end);

struct Option {
    std::string value;
    std::string label;
};
struct Select {
    std::string name;
    std::vector<Option> options;
};
std::vector<Select> Selects(const std::string &page);

// --- addresses and values --------------------------------------------------------------------

struct Url {
    std::string scheme, host, port, path, query;
};
bool ParseUrl(const std::string &text, Url *url);
// The path of the exchange's address.
std::string PathOf(const Entry &e);
std::string PercentDecode(const std::string &text, bool plusIsBlank);
// Everything but letters, digits and "-._~" percent-encoded: such text cannot change a script
// line's structure (no "$", "{", "}", "&", "?", ",", blanks or line ends are left).
std::string PercentEncode(const std::string &text);
// A path as a request line may carry it: "/" kept, the rest as PercentEncode.
std::string EncodePath(const std::string &path);
std::vector<NameValue> SplitQuery(const std::string &query);
// Recorded text for a note or a comment: cut after max bytes, escaped as pfctl shows network
// text (tovu::Shown), so it stays on its line.
std::string Shown(const std::string &text, std::size_t max = 80);
// Safe as a description value: one line of printable text that the recording gave.
bool PlainText(const std::string &text);
const std::string *HeaderValue(const std::vector<NameValue> &headers, const std::string &name);

// The request's parameters in order: the address's query, then a form body.
std::vector<NameValue> Params(const Request &request, bool *bodyIsForm);

// --- the session ------------------------------------------------------------------------------

// A value of a form field on a page the browser was shown before a step, latest first.
struct HiddenValue {
    std::string name;
    std::string value;
    std::string type;  // the input's type, lower case; "field" for a field of the request itself
    int step = -1;     // the step whose answer holds it
};

enum class LoginKind { kUnknown, kBasic, kDigest, kForm };

// The recorded session told apart: indexes into steps, -1 where the recording lacks the step.
struct Session {
    std::vector<const Entry *> steps;  // requests to the router, pages' own resources left out
    std::vector<bool> followsRedirect;  // the browser fetched it because the step before redirected
    Url origin;
    LoginKind login = LoginKind::kUnknown;
    std::string user;
    std::string password;  // given, or learned from a basic Authorization header
    bool sanitized = false;  // no cookie and no credentials anywhere: exported "sanitized"
    int loginStep = -1;
    std::vector<int> add;
    int table = -1;
    std::vector<int> remove;
    int logout = -1;
    int check = -1;
    std::vector<std::string> missing;
    // The form fields of a step's answer, read when first asked for; a few pages are kept.
    const std::vector<HiddenValue> &Inputs(int step) const;
    mutable std::map<int, std::vector<HiddenValue>> inputCache;

    const Entry &At(int i) const { return *steps[static_cast<std::size_t>(i)]; }
    // A step that shows a page rather than changing something.
    bool IsView(int i) const;
};

Session FindSession(const Recording &recording, const Samples &samples);

// The fields of the answers of the `steps` steps before step, latest first.
std::vector<HiddenValue> InputsBefore(const Session &s, int step, int steps);
// The latest field before step whose value is value (one named preferName first); false if none.
bool FindInputBefore(const Session &s, int step, const std::string &value, const std::string &preferName, HiddenValue *out);
// Whether the field is made anew: its page at other times, or the same page again, showed it
// with another value.
bool FieldChanges(const Session &s, const HiddenValue &field);

// How a login field carries the password: as typed, or as an MD5 digest the modules compute.
struct PasswordForm {
    enum Kind { kPlain, kMd5Hex, kMd5Base64 } kind = kPlain;
    HiddenValue salt;  // set when the digest covers a value of the page as well
    bool saltFirst = true;
};
bool HowPasswordIsSent(const Session &s, int step, const std::string &value, PasswordForm *how);
// Does a request carry one of the sample values of the forward that was added?
bool CarriesSamples(const Entry &e, const Samples &samples);
bool IsLogoutPath(const std::string &path);

// --- the model --------------------------------------------------------------------------------

// A line of a written file, with what the drafter says about it.
struct Line {
    std::string text;
    std::vector<std::string> comments;  // "# ..." lines above it
    std::vector<std::string> notes;     // what the author must see to: "# NOTE: ...", printed
};

struct FileSection {
    std::string name;
    std::vector<std::string> comments;  // above the header
    std::vector<Line> lines;
    Line &Add(const std::string &text) { return lines.emplace_back(Line{text, {}, {}}); }
    Line *Find(const std::string &keyOrLine);
};

struct Model {
    std::vector<std::string> desHead, tovHead;  // comments at the top of each file
    std::vector<FileSection> des, tov;
    std::vector<std::string> missing;  // what the recording lacks, a plain list
    FileSection &Des(const std::string &name);
    FileSection &Tov(const std::string &name);
};

// Drafts the model. Notes go to the lines they are about.
Model Draft(const Recording &recording, const Samples &samples);

struct Note {
    std::string file;
    int line;
    std::string text;
};
// The two files' text, and the notes with the lines they are at.
void Render(const Model &model, std::string *des, std::string *tov, std::vector<Note> *notes);

}  // namespace pfctl::draft
