// pfctl model draft: reading a HAR recording. The file goes through the JSON library's event
// parser, keeping only what the drafter reads (requests, answers, text bodies): a recording full
// of images or scripts costs little more than the pages in it, and a file that is not a HAR log,
// is cut short or nests without end is refused with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "draft.h"

namespace pfctl::draft {

namespace {

using Json = nlohmann::json;

// Longest answer body kept: the library itself takes no longer answer from a router.
constexpr std::size_t kMaxBody = 8u << 20;
// Longest address, header or field kept; anything longer is cut.
constexpr std::size_t kMaxText = 256u << 10;
// Counts open objects and arrays together. The deepest value the reader wants, a form field of a
// request, sits 8 levels down (document, log, entries, entry, request, postData, params, pair), so
// 64 leaves room for whatever else a recorder nests.
constexpr std::size_t kMaxDepth = 64;
// Reaching this limit refuses the whole recording; entries are not dropped silently.
constexpr std::size_t kMaxEntries = 200000;
constexpr std::size_t kMaxPairs = 4096;  // headers, cookies or fields of one request or answer

// Reads a file descriptor and stops one byte past the cap, so a file that grows while it is read
// is caught as well as one that was too large from the start.
class CappedFile : public std::streambuf {
public:
    // Borrows the descriptor: ReadHar opens it and closes it once parsing is over.
    CappedFile(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}
    bool Over() const { return read_ > cap_; }
    int Error() const { return error_; }

protected:
    int_type underflow() override {
        // Once the cap is passed, each later call ends here too, so the parser cannot go on
        // reading.
        if (read_ > cap_) { return traits_type::eof(); }
        ssize_t n;
        do {
            n = ::read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        // End of file and a failed read look the same to the parser. The error number is kept so
        // that ReadHar can tell them apart afterwards.
        if (n <= 0) {
            error_ = n < 0 ? errno : 0;
            return traits_type::eof();
        }
        read_ += static_cast<std::uint64_t>(n);
        // The chunk that crosses the cap is not handed on. With a cap of 100000, the first full
        // read brings 65536 bytes and is used; a second one makes 131072 and ends the input. A
        // file of exactly the cap still passes.
        if (read_ > cap_) { return traits_type::eof(); }
        setg(buffer_, buffer_, buffer_ + n);
        // The conversion goes through to_int_type because a plain char 0xFF could turn into -1 and
        // pass for the end of the file.
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    int fd_;
    std::uint64_t cap_;
    std::uint64_t read_ = 0;
    int error_ = 0;
    char buffer_[1 << 16];
};

// An answer that names no type counts as text, so its body is kept. The "text/" test matches only
// at the start, the others anywhere, which lets in types such as "application/xhtml+xml".
bool Texty(const std::string &mime) {
    std::string m = Lower(mime);
    return m.empty() || m.rfind("text/", 0) == 0 || m.find("html") != std::string::npos ||
           m.find("xml") != std::string::npos || m.find("json") != std::string::npos ||
           m.find("javascript") != std::string::npos || m.find("x-www-form-urlencoded") != std::string::npos;
}

// Gives an empty string when the text is not valid Base64, never the part decoded so far. The cast
// of the length to int holds because string() has already cut the text to twice kMaxBody.
std::string DecodeBase64(const std::string &text) {
    // Four characters become three bytes, and one spare group covers a length that is no multiple
    // of four: 8 characters get 9 bytes of room for at most 6 of output.
    std::string out((text.size() / 4 + 1) * 3, '\0');
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) { return {}; }
    int n = 0;
    int last = 0;
    EVP_DecodeInit(ctx);
    bool ok = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                               reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size())) >= 0 &&
              EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &last) == 1;
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) { return {}; }
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

// "2027-01-04T12:18:32.621Z" (or with "+hh:mm") as seconds; 0 when it does not read.
double Seconds(const std::string &text) {
    std::tm tm{};
    const char *rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr) { return 0; }
    double fraction = 0;
    // strptime stops at whole seconds, so the fraction is added digit by digit: ".621" is 6 * 0.1
    // + 2 * 0.01 + 1 * 0.001.
    if (*rest == '.') {
        double scale = 0.1;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) { fraction += (*rest - '0') * scale; }
    }
    double offset = 0;
    if ((*rest == '+' || *rest == '-') && std::strlen(rest) >= 6) {
        // Reads "+hh:mm" by position, which is why at least 6 characters must be left. A zone
        // ahead of UTC is subtracted: "+02:00" gives -7200.
        offset = ((rest[1] - '0') * 10 + (rest[2] - '0')) * 3600.0 + ((rest[4] - '0') * 10 + (rest[5] - '0')) * 60.0;
        if (*rest == '+') { offset = -offset; }
    }
    // timegm takes the fields as UTC, so the result does not depend on the time zone of the
    // machine running pfctl.
    return static_cast<double>(timegm(&tm)) + fraction + offset;
}

void Cut(std::string *text, std::size_t max) {
    if (text->size() > max) { text->resize(max); }
}

// Follows the parser's events with a path such as ".log.entries[].request.headers[].name" and
// stores a value only when its path is one the drafter needs. Everything else passes by without
// being kept. A handler that returns false stops the parse, and problem then says why.
class Reader : public nlohmann::json_sax<Json> {
public:
    explicit Reader(Recording *out) : out_(out) {}

    std::string problem;
    bool sawLog = false;
    bool sawEntries = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t &) override { return Number(v); }
    bool binary(binary_t &) override { return true; }

    // The parser hands over its own string and does not need it afterwards, so the value is moved
    // out, not copied. A path that matches nothing leaves field null and the value is dropped.
    bool string(string_t &value) override {
        Entry *e = Current();
        if (e == nullptr) { return true; }
        const std::string &p = path_;
        std::string *field = nullptr;
        if (p == kEntry + ".startedDateTime") {
            e->started = Seconds(value);
        } else if (p == kEntry + "._resourceType") {
            field = &e->resourceType;
        } else if (p == kEntry + ".request.method") {
            field = &e->request.method;
        } else if (p == kEntry + ".request.url") {
            field = &e->request.url;
        } else if (p == kEntry + ".request.headers[].name" || p == kEntry + ".request.cookies[].name" ||
                   p == kEntry + ".response.headers[].name" || p == kEntry + ".response.cookies[].name" ||
                   p == kEntry + ".request.postData.params[].name") {
            if (NameValue *pair = Pair(e)) { field = &pair->name; }
        } else if (p == kEntry + ".request.headers[].value" || p == kEntry + ".request.cookies[].value" ||
                   p == kEntry + ".response.headers[].value" || p == kEntry + ".response.cookies[].value" ||
                   p == kEntry + ".request.postData.params[].value") {
            if (NameValue *pair = Pair(e)) { field = &pair->value; }
        } else if (p == kEntry + ".request.postData.mimeType") {
            field = &e->request.postMime;
        } else if (p == kEntry + ".request.postData.text") {
            field = &e->request.postText;
        } else if (p == kEntry + ".response.content.mimeType") {
            field = &e->response.mime;
        } else if (p == kEntry + ".response.content.encoding") {
            field = &e->response.encoding;
        } else if (p == kEntry + ".response.redirectURL") {
            field = &e->response.redirect;
        } else if (p == kEntry + ".response.content.text") {
            // The length has to be taken before the move empties value. The limit is doubled
            // because Base64 is a third longer than what it encodes: a body of 8 MiB takes nearly
            // 11 MiB of text.
            e->response.bodyCut = value.size() > kMaxBody * 2;
            e->response.body = std::move(value);
            Cut(&e->response.body, kMaxBody * 2);  // Base64 is undone at the end of the entry
            return true;
        }
        if (field != nullptr) {
            *field = std::move(value);
            Cut(field, kMaxText);
        }
        return true;
    }

    bool start_object(std::size_t) override {
        if (!Deeper()) { return false; }
        if (path_ == ".log") { sawLog = true; }
        if (path_ == kEntry) {
            if (out_->entries.size() >= kMaxEntries) {
                problem = "more than " + std::to_string(kMaxEntries) + " requests";
                return false;
            }
            out_->entries.emplace_back().number = static_cast<int>(out_->entries.size());
        } else if (Entry *e = Current()) {
            // The pair is added when its object opens, before "name" or "value" arrives, so the
            // two may come in either order and either may be absent.
            std::vector<NameValue> *list = PairList(e);
            if (list != nullptr) {
                // The limit holds for each list by itself, not for all lists of a request
                // together.
                if (list->size() >= kMaxPairs) {
                    problem = "request " + std::to_string(e->number) + " has more than " + std::to_string(kMaxPairs) +
                              " headers, cookies or fields";
                    return false;
                }
                list->emplace_back();
            }
            // Set when the object opens, so an empty postData still counts as a post, while a null
            // one does not.
            if (path_ == kEntry + ".request.postData") { e->request.hasPost = true; }
        }
        frames_.push_back({false, path_.size()});
        return true;
    }

    bool key(string_t &k) override {
        // Cutting back to the object's own path removes the key before this one: ".log.version"
        // becomes ".log" and then ".log.entries".
        path_.resize(frames_.back().base);
        path_ += '.';
        path_ += k;
        return true;
    }

    bool end_object() override {
        path_.resize(frames_.back().base);
        frames_.pop_back();
        // With the key cut off, the path equals kEntry only when an entry itself closes. By then
        // type, encoding and text have all been seen, whatever their order.
        if (path_ == kEntry && !out_->entries.empty()) { Finish(out_->entries.back()); }
        return true;
    }

    bool start_array(std::size_t) override {
        if (!Deeper()) { return false; }
        if (path_ == ".log.entries") { sawEntries = true; }
        // The length is stored before "[]" is added, so end_array removes the brackets with the
        // same cut that end_object uses.
        frames_.push_back({true, path_.size()});
        path_ += "[]";
        return true;
    }

    bool end_array() override {
        path_.resize(frames_.back().base);
        frames_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) override {
        // A reason that is already set is kept.
        if (problem.empty()) { problem = "not one whole JSON document (it breaks off or goes wrong at byte " + std::to_string(position) + ")"; }
        return false;
    }

private:
    struct Frame {
        bool array;
        // Length of path_ when the object or array opened, to which the path returns when it
        // closes.
        std::size_t base;
    };
    inline static const std::string kEntry = ".log.entries[]";

    bool Deeper() {
        // Asked before the new frame is pushed: 64 may be open, the 65th is refused. This also
        // bounds frames_.
        if (frames_.size() >= kMaxDepth) {
            problem = "nested deeper than any recording";
            return false;
        }
        return true;
    }

    // The entry being read, when the path is inside one.
    Entry *Current() {
        // After the prefix only the end or a "." will do. An array placed directly inside entries
        // has the path ".log.entries[][]" and belongs to no entry.
        if (out_->entries.empty() || path_.compare(0, kEntry.size(), kEntry) != 0 ||
            (path_.size() > kEntry.size() && path_[kEntry.size()] != '.')) {
            return nullptr;
        }
        return &out_->entries.back();
    }

    // The list of name/value pairs an element of the path's array goes into.
    std::vector<NameValue> *PairList(Entry *e) {
        if (path_ == kEntry + ".request.headers[]") { return &e->request.headers; }
        if (path_ == kEntry + ".request.cookies[]") { return &e->request.cookies; }
        if (path_ == kEntry + ".response.headers[]") { return &e->response.headers; }
        if (path_ == kEntry + ".response.cookies[]") { return &e->response.cookies; }
        if (path_ == kEntry + ".request.postData.params[]") { return &e->request.postParams; }
        return nullptr;
    }

    // While a name or value is read, the path ends in that key. Cutting it to the innermost
    // object's path gives what PairList compares, and the full path is put back afterwards. The
    // pair wanted is the last one, which start_object added.
    NameValue *Pair(Entry *e) {
        std::string saved = path_;
        path_.resize(frames_.back().base);
        std::vector<NameValue> *list = PairList(e);
        path_ = saved;
        return list != nullptr && !list->empty() ? &list->back() : nullptr;
    }

    bool Number(double v) {
        Entry *e = Current();
        if (e == nullptr) { return true; }
        // The range is tested before the cast, since converting a double that does not fit an int
        // is undefined. Anything outside 0 to 999 becomes 0.
        if (path_ == kEntry + ".response.status") { e->response.status = v >= 0 && v < 1000 ? static_cast<int>(v) : 0; }
        if (path_ == kEntry + ".time") { e->time = v; }
        return true;
    }

    // Bodies the drafter never reads (images, fonts) go; Base64 text is undone.
    static void Finish(Entry &e) {
        Response &r = e.response;
        // shrink_to_fit gives the memory back at once; clear alone would hold it for as long as
        // the recording lives.
        if (!Texty(r.mime)) {
            r.body.clear();
            r.body.shrink_to_fit();
        } else if (Lower(r.encoding) == "base64") {
            r.body = DecodeBase64(r.body);
        }
        // Applies to the decoded size. Plain text of 10 MiB passes string() uncut and is cut and
        // flagged here.
        if (r.body.size() > kMaxBody) {
            r.body.resize(kMaxBody);
            r.bodyCut = true;
        }
    }

    Recording *out_;
    std::string path_;
    std::vector<Frame> frames_;
};

}  // namespace

// Fills why only when it returns false. The reader writes straight into out, so after a failure
// out may hold the entries read up to that point.
bool ReadHar(const std::string &path, std::uint64_t maxBytes, Recording *out, std::string *why) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before fstat could refuse
    // it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the file checked is the file read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = path + " is not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        close(fd);
        *why = path + " is " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
               " bytes a recording may have (model_draft_max_bytes)";
        return false;
    }
    // The flag was only needed for the open; reading goes on in ordinary blocking mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    CappedFile file(fd, maxBytes);
    std::istream in(&file);
    Reader reader(out);
    bool parsed = false;
    try {
        // The last argument demands that nothing but white space follows the document. The catch
        // around it takes what is thrown, such as a failed allocation, so the descriptor is still
        // closed.
        parsed = Json::sax_parse(in, &reader, Json::input_format_t::json, true);
    } catch (const std::exception &e) {
        reader.problem = std::string("not JSON: ") + e.what();
    }
    close(fd);
    // The cap and read errors are looked at before the parser's verdict: both end the input early,
    // and the parser would only report a document that breaks off.
    if (file.Over()) {
        *why = path + " grew beyond the " + std::to_string(maxBytes) + " bytes a recording may have (model_draft_max_bytes)";
        return false;
    }
    if (file.Error() != 0) {
        *why = "cannot read " + path + ": " + std::strerror(file.Error());
        return false;
    }
    if (!parsed) {
        *why = path + ": " + (reader.problem.empty() ? std::string("not JSON") : reader.problem);
        return false;
    }
    // Valid JSON of another shape, such as "{}", gets this far. An empty "entries" array is
    // accepted.
    if (!reader.sawLog || !reader.sawEntries) {
        *why = path + " is JSON but no HAR recording: it has no \"log\" with \"entries\"";
        return false;
    }
    return true;
}

}  // namespace pfctl::draft
