// UPnP IGD through libminiupnpc's parsers. The description and every SOAP request go out from
// here, under our own deadline and size cap, and their answers are handed to the library's
// parsers: its own requests wait about 6 s for a silent router and take an answer of any size.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <tovu/core.h>

#include "lib/internal/holders.h"
#include "lib/internal/shown.h"
#include "portmap/portmap.h"

// The API number is a floor. Only the description and answer parsers are used here (parserootdesc,
// GetUPNPUrls, ParseNameValue and its list, strupnperror), unchanged from 17 through 20: the later
// versions changed UPNP_GetValidIGD (18), simpleUPnPcommand (19) and the parsers' inner records
// (20), none of which is used, since the requests go out from here.
#if !defined(MINIUPNPC_API_VERSION) || MINIUPNPC_API_VERSION < 17
#error "libminiupnpc API version 17 or later is needed"
#endif

namespace tovu::portmap {

namespace {

// Applies to the whole HTTP answer, head included, and so also keeps the body's size well within
// the int the library's parser takes.
constexpr std::size_t kMaxDescription = 64 * 1024;
// A SOAP answer names one mapping or an address: a few hundred bytes.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// The text of the first <tag> element, cut to 255 characters.
std::string Element(const std::string &xml, const std::string &tag) {
    // A plain text search, not XML parsing: a start tag with attributes is not found and entities
    // stay undecoded. A missing or unclosed element gives an empty string.
    std::size_t open = xml.find("<" + tag + ">");
    if (open == std::string::npos) { return {}; }
    // Steps over the name and its two angle brackets: 9 + 2 = 11 characters for modelName.
    open += tag.size() + 2;
    std::size_t close = xml.find("</" + tag + ">", open);
    if (close == std::string::npos) { return {}; }
    std::string text = xml.substr(open, std::min<std::size_t>(close - open, 255));
    for (char &c : text) {
        // Keeps line breaks and escape bytes in the router's text out of the result.
        if (static_cast<unsigned char>(c) < 0x20) { c = ' '; }
    }
    return text;
}

// The router's own root description, asked of it alone: an M-SEARCH sent to its address rather
// than to the LAN's multicast group, so no other device answers, nothing is printed, and the wait
// is ours.
bool Locate(const std::string &router, int timeoutMs, std::string *url, Failure *error) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    if (inet_pton(AF_INET, router.c_str(), &to.sin_addr) != 1) {
        return error->Fail(Cause::kInvalid, "\"" + router + "\" is not an IPv4 address");
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) { close(fd); }
        return error->Fail(Cause::kUnreachable, "UPnP IGD search: cannot reach " + router);
    }
    const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                               "MX: 1\r\nST: upnp:rootdevice\r\n\r\n";
    long long deadline = MonotonicMs() + timeoutMs;
    long long nextSend = 0;
    int retryMs = 250;
    bool refused = false;
    while (url->empty() && !refused) {
        long long now = MonotonicMs();
        if (now >= deadline) { break; }
        if (now >= nextSend) {
            refused = send(fd, search.data(), search.size(), 0) < 0 && errno == ECONNREFUSED;
            nextSend = now + retryMs;
            retryMs *= 2;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min(deadline, nextSend) - now)));
        char reply[2048];
        ssize_t n = recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNREFUSED) { refused = true; }
        if (n <= 0) { continue; }
        reply[n] = '\0';
        std::string text(reply, static_cast<std::size_t>(n));
        std::string lower = text;
        for (char &c : lower) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
        std::size_t at = lower.find("\nlocation:");
        if (at == std::string::npos) { continue; }
        std::size_t start = text.find_first_not_of(" \t", at + 10);
        std::size_t end = text.find_first_of("\r\n", start);
        std::string location = start == std::string::npos ? "" : text.substr(start, end - start);
        std::string host, path;
        int port = 0;
        // Only a description on the router itself.
        if (SplitUrl(location, &host, &port, &path) && host == router) { *url = location; }
    }
    close(fd);
    if (url->empty()) {
        return refused ? error->Fail(Cause::kUnreachable, "UPnP IGD search: " + router + " refuses port 1900 (no UPnP)")
                       : error->Fail(Cause::kTimedOut, "UPnP IGD search: no answer from " + router + " within " +
                                                           std::to_string(timeoutMs) + " ms");
    }
    return true;
}

}  // namespace

// What the library parsed from the description, kept for every later Call. The open flag says that
// urls holds strings the library allocated; it is set before Open's last checks, so they are freed
// even when Open then fails.
struct Igd::Impl {
    UPNPUrls urls{};
    IGDdatas data{};
    bool open = false;
};

// Parsed name/value pairs of a SOAP answer, by libminiupnpc's own parser.
struct Igd::Reply {
    NameValueParserData data{};
    bool parsed = false;
    std::string body;
    ~Reply() {
        if (parsed) { ClearNameValueList(&data); }
    }
    std::string Get(const char *name) {
        const char *v = parsed ? GetValueFromNameValueList(&data, name) : nullptr;
        return v != nullptr ? std::string(v).substr(0, 255) : std::string();
    }
    // Whether the answer has the element at all (an empty one included).
    bool Names(const char *name) const {
        std::string tag(1, '<');
        tag += name;
        return body.find(tag) != std::string::npos;
    }
};

namespace {

// Goes once over the input, so the ampersand of an entity just written is not escaped again.
std::string XmlEscape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

Igd::Igd() : impl_(new Impl) {}

Igd::~Igd() {
    // Must come before the delete, since the pointers to these strings live in impl_.
    if (impl_->open) { FreeUPNPUrls(&impl_->urls); }
    delete impl_;
}

std::string UpnpErrorText(int code) {
    const char *text = strupnperror(code);
    if (code == UPNPCOMMAND_HTTP_ERROR) { return "no valid HTTP answer from the router"; }
    if (code == UPNPCOMMAND_INVALID_RESPONSE) { return "an answer that is not a UPnP answer"; }
    return std::to_string(code) + " " + (text != nullptr ? text : "unknown error");
}

bool Igd::Open(const HashNode *router, const Settings &settings, Failure *error) {
    deadlineMs_ = settings.upnpMs;
    std::string url;
    if (const char *u = Value(router, "upnp_url"); u != nullptr && u[0] != '\0') {
        url = u;
    } else if (!Locate(router->szName, settings.discoverMs, &url, error)) {
        return false;
    }
    Http http;
    if (!HttpGet(url, settings.upnpMs, kMaxDescription, &http, error)) {
        error->text = "UPnP IGD description: " + error->text;
        return false;
    }
    if (http.status != 200) {
        return error->Fail(Cause::kRefused, "UPnP IGD description " + Shown(url) + ": HTTP status " + std::to_string(http.status));
    }
    std::memset(&impl_->data, 0, sizeof impl_->data);
    parserootdesc(http.body.data(), static_cast<int>(http.body.size()), &impl_->data);
    if (impl_->data.first.controlurl[0] == '\0' || impl_->data.first.servicetype[0] == '\0' ||
        std::strstr(impl_->data.first.servicetype, "WAN") == nullptr) {
        return error->Fail(Cause::kBadAnswer, "UPnP IGD description " + Shown(url) + " names no WAN connection service");
    }
    GetUPNPUrls(&impl_->urls, &impl_->data, url.c_str(), 0);
    impl_->open = impl_->urls.controlURL != nullptr;
    if (!impl_->open) { return error->Fail(Cause::kNoMemory, "out of memory"); }
    // The control URL must stay on the router: a lying description may point elsewhere.
    std::string host, descHost, path;
    int port = 0;
    if (!SplitUrl(impl_->urls.controlURL, &host, &port, &path) || !SplitUrl(url, &descHost, &port, &path) ||
        host != descHost) {
        // A lying description may name anything, control bytes too.
        return error->Fail(Cause::kBadAnswer,
                           "UPnP IGD control address " + Shown(impl_->urls.controlURL) + " is not on the router");
    }
    info_.descUrl = url;
    info_.friendlyName = Element(http.body, "friendlyName");
    info_.manufacturer = Element(http.body, "manufacturer");
    info_.model = Element(http.body, "modelName");
    info_.lanAddress = http.localAddress;
    Reply reply;
    int rc = Call("GetExternalIPAddress", {}, &reply);
    if (rc < 0) {
        return error->Fail(lastError_.cause, "UPnP IGD control " + Shown(impl_->urls.controlURL) + ": " +
                                                 lastError_.text);
    }
    // Only an answer that says an address (or says it empty) tells one: garbage in a 200 does not.
    if (rc == 0 && reply.Names("NewExternalIPAddress")) {
        // Room for an address of the wrong family, which is judged, not cut.
        info_.externalIp = reply.Get("NewExternalIPAddress").substr(0, 45);
        info_.externalAnswered = true;
    }
    return true;
}

int Igd::Call(const char *action, const std::vector<std::pair<const char *, std::string>> &args, Reply *reply) {
    return CallAt(impl_->data.first.servicetype, impl_->urls.controlURL, "", action, args, reply);
}

int Igd::CallAt(const std::string &service, const std::string &controlUrl, const std::string &source,
                const char *action, const std::vector<std::pair<const char *, std::string>> &args, Reply *reply) {
    // The library's own requests wait about 5 s for a router that stops answering and keep
    // whatever it sends: these are sent here, under the deadline and a cap, and only the
    // answer's parsing is the library's.
    std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       std::string(action) + " xmlns:u=\"" + XmlEscape(service) + "\">";
    for (const auto &[name, value] : args) {
        body.append("<").append(name).append(">").append(XmlEscape(value)).append("</").append(name).append(">");
    }
    body += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
    std::string headers = "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service + "#" + action + "\"\r\n";
    Http http;
    lastError_.Clear();
    long long timeoutMs = deadlineMs_;
    if (runDeadlineMs_ > 0) {
        timeoutMs = std::min(timeoutMs, runDeadlineMs_ - MonotonicMs());
        if (timeoutMs <= 0) {
            lastError_ = Failure(Cause::kTimedOut, runOver_);
            return UPNPCOMMAND_HTTP_ERROR;
        }
    }
    if (!HttpPost(controlUrl, headers, body, static_cast<int>(timeoutMs), kMaxAnswer, &http, &lastError_,
                  source)) {
        return UPNPCOMMAND_HTTP_ERROR;
    }
    ParseNameValue(http.body.data(), static_cast<int>(http.body.size()), &reply->data);
    reply->parsed = true;
    reply->body = std::move(http.body);
    if (http.status == 200) { return UPNPCOMMAND_SUCCESS; }
    std::string code = reply->Get("errorCode");
    if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos || code.size() > 6) {
        lastError_ = Failure(Cause::kBadAnswer, "HTTP status " + std::to_string(http.status) + " without a UPnP error code");
        return UPNPCOMMAND_INVALID_RESPONSE;
    }
    return std::atoi(code.c_str());
}

// The empty remote host admits any sender, and lease is in seconds. Any proto other than "udp" is
// sent as TCP. The description is taken from the argument, not from m.
int Igd::Add(const Mapping &m, const std::string &description, int lease) {
    Reply reply;
    return Call("AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(m.external)},
                 {"NewProtocol", m.proto == "udp" ? "UDP" : "TCP"},
                 {"NewInternalPort", std::to_string(m.internal)},
                 {"NewInternalClient", m.host},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", description},
                 {"NewLeaseDuration", std::to_string(lease)}},
                &reply);
}

namespace {

bool IsIpv4Text(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A port as the answer writes it, or 0 when it is none.
int PortOf(const std::string &text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) { return 0; }
    int v = std::atoi(text.c_str());
    return v <= 65535 ? v : 0;
}

}  // namespace

bool Igd::ReadEntry(Reply *reply, const char *action, Mapping *out) {
    out->method = "upnp";
    out->internal = PortOf(reply->Get("NewInternalPort"));
    out->host = reply->Get("NewInternalClient");
    out->description = reply->Get("NewPortMappingDescription");
    out->lifetime = std::atoi(reply->Get("NewLeaseDuration").c_str());
    if (out->internal == 0 || !IsIpv4Text(out->host)) {
        // Garbage with a 200 status must not pass for a mapping held by ":0".
        lastError_ = Failure(Cause::kBadAnswer, std::string("the router's answer to ") + action +
                                                    " names no mapping (internal client \"" + Shown(out->host.substr(0, 40)) +
                                                    "\", port \"" + Shown(reply->Get("NewInternalPort").substr(0, 12)) +
                                                    "\"): not a UPnP answer");
        return false;
    }
    return true;
}

int Igd::Get(const std::string &proto, int external, Mapping *out) {
    Reply reply;
    int rc = Call("GetSpecificPortMappingEntry",
                  {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)},
                   {"NewProtocol", proto == "udp" ? "UDP" : "TCP"}},
                  &reply);
    if (rc != 0) { return rc; }
    Mapping m;
    m.proto = proto;
    m.external = external;
    if (!ReadEntry(&reply, "GetSpecificPortMappingEntry", &m)) { return UPNPCOMMAND_INVALID_RESPONSE; }
    *out = m;
    return 0;
}

// Protocol and external port alone name the mapping, so its internal host is not checked first.
int Igd::Delete(const std::string &proto, int external) {
    Reply reply;
    return Call("DeletePortMapping",
                {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)},
                 {"NewProtocol", proto == "udp" ? "UDP" : "TCP"}},
                &reply);
}

bool Igd::HasPinholes() const {
    return impl_->open && impl_->data.IPv6FC.servicetype[0] != '\0' && impl_->urls.controlURL_6FC != nullptr &&
           impl_->urls.controlURL_6FC[0] != '\0';
}

std::string Igd::PinholeUrl(const std::string &router6) const {
    // The firewall's control path on the router's IPv6 address: the request must come from the
    // address being opened, so it goes over IPv6.
    std::string host, path;
    int port = 0;
    if (!HasPinholes() || !SplitUrl(impl_->urls.controlURL_6FC, &host, &port, &path)) { return {}; }
    std::string literal = router6;
    if (std::size_t pct = literal.find('%'); pct != std::string::npos) { literal.replace(pct, 1, "%25"); }
    return "http://[" + literal + "]:" + std::to_string(port) + path;
}

int Igd::Pinhole(const char *action, const std::string &router6, const std::string &source,
                 const std::vector<std::pair<const char *, std::string>> &args, std::string *id) {
    const std::string url = PinholeUrl(router6);
    if (url.empty()) {
        lastError_ = Failure(Cause::kUnsupported, "the IGD has no IPv6 firewall service");
        return UPNPCOMMAND_INVALID_ARGS;
    }
    Reply reply;
    int rc = CallAt(impl_->data.IPv6FC.servicetype, url, source, action, args, &reply);
    if (rc == 0 && id != nullptr) { *id = reply.Get("UniqueID"); }
    return rc;
}

int Igd::AddPinhole(const std::string &router6, const std::string &host6, const std::string &proto, int port,
                    int lease, std::string *id) {
    return Pinhole("AddPinhole", router6, host6,
                   {{"RemoteHost", ""}, {"RemotePort", "0"}, {"InternalClient", host6},
                    {"InternalPort", std::to_string(port)}, {"Protocol", proto == "udp" ? "17" : "6"},
                    {"LeaseTime", std::to_string(lease)}},
                   id);
}

int Igd::UpdatePinhole(const std::string &router6, const std::string &host6, const std::string &id, int lease) {
    return Pinhole("UpdatePinhole", router6, host6, {{"UniqueID", id}, {"NewLeaseTime", std::to_string(lease)}},
                   nullptr);
}

int Igd::DeletePinhole(const std::string &router6, const std::string &host6, const std::string &id) {
    return Pinhole("DeletePinhole", router6, host6, {{"UniqueID", id}}, nullptr);
}

bool Igd::List(std::vector<Mapping> *out, Failure *error) {
    out->clear();
    // A router that never says "no more" must not keep us forever.
    constexpr int kMaxEntries = 4096;
    for (int i = 0; i < kMaxEntries; ++i) {
        Reply reply;
        int rc = Call("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(i)}}, &reply);
        if (rc == 713 || (rc == 402 && i > 0)) { return true; }
        if (rc != 0) {
            return error->Fail(rc < 0 ? lastError_.cause : Cause::kRefused,
                               "listing the IGD's mappings: " + UpnpErrorText(rc) +
                                   (rc < 0 ? " (" + lastError_.text + ")" : ""));
        }
        Mapping m;
        std::string proto = reply.Get("NewProtocol");
        m.proto = (!proto.empty() && (proto[0] == 'U' || proto[0] == 'u')) ? "udp" : "tcp";
        m.external = PortOf(reply.Get("NewExternalPort"));
        if (!ReadEntry(&reply, "GetGenericPortMappingEntry", &m) || m.external == 0) {
            return error->Fail(Cause::kBadAnswer, "listing the IGD's mappings: entry " + std::to_string(i) + ": " +
                                                      (m.external == 0 ? "no external port: not a UPnP answer"
                                                                       : lastError_.text));
        }
        out->push_back(m);
    }
    return true;
}

}  // namespace tovu::portmap
