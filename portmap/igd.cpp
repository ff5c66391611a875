// UPnP IGD through libminiupnpc. The description is fetched here, under our own deadline and
// size cap, and handed to the library's parser: its own fetch waits about 6 s for a silent
// router and takes an answer of any size.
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

#include <tovu/core.h>

#include "portmap/portmap.h"

// Versions 17 and 18 differ in UPNP_GetValidIGD only, which is not used here: the router's
// description is found by asking the router itself.
#if !defined(MINIUPNPC_API_VERSION) || MINIUPNPC_API_VERSION < 17 || MINIUPNPC_API_VERSION > 18
#error "libminiupnpc API version 17 or 18 is needed"
#endif

namespace tovu::portmap {

namespace {

constexpr std::size_t kMaxDescription = 64 * 1024;

// The text of the first <tag> element, cut to 255 characters.
std::string Element(const std::string &xml, const std::string &tag) {
    std::size_t open = xml.find("<" + tag + ">");
    if (open == std::string::npos) { return {}; }
    open += tag.size() + 2;
    std::size_t close = xml.find("</" + tag + ">", open);
    if (close == std::string::npos) { return {}; }
    std::string text = xml.substr(open, std::min<std::size_t>(close - open, 255));
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20) { c = ' '; }
    }
    return text;
}

const char *Value(const HashNode *node, const char *key) {
    return node != nullptr && node->pHash != nullptr ? TLIBCSzHashGetValue(node->pHash, key) : nullptr;
}

// The router's own root description, asked of it alone: an M-SEARCH sent to its address rather
// than to the LAN's multicast group, so no other device answers, nothing is printed, and the wait
// is ours.
bool Locate(const std::string &router, int timeoutMs, std::string *url, std::string *error) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    if (inet_pton(AF_INET, router.c_str(), &to.sin_addr) != 1) {
        *error = "\"" + router + "\" is not an IPv4 address";
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) { close(fd); }
        *error = "UPnP IGD search: cannot reach " + router;
        return false;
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
        *error = refused ? "UPnP IGD search: " + router + " refuses port 1900 (no UPnP)"
                         : "UPnP IGD search: no answer from " + router + " within " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    return true;
}

}  // namespace

struct Igd::Impl {
    UPNPUrls urls{};
    IGDdatas data{};
    bool open = false;
};

Igd::Igd() : impl_(new Impl) {}

Igd::~Igd() {
    if (impl_->open) { FreeUPNPUrls(&impl_->urls); }
    delete impl_;
}

std::string UpnpErrorText(int code) {
    const char *text = strupnperror(code);
    if (code == UPNPCOMMAND_HTTP_ERROR) { return "no valid HTTP answer from the router"; }
    return std::to_string(code) + " " + (text != nullptr ? text : "unknown error");
}

bool Igd::Open(const HashNode *router, const Settings &settings, std::string *error) {
    deadlineMs_ = settings.upnpMs;
    std::string url;
    if (const char *u = Value(router, "upnp_url"); u != nullptr && u[0] != '\0') {
        url = u;
    } else if (!Locate(router->szName, settings.discoverMs, &url, error)) {
        return false;
    }
    Http http;
    if (!HttpGet(url, settings.upnpMs, kMaxDescription, &http, error)) {
        *error = "UPnP IGD description: " + *error;
        return false;
    }
    if (http.status != 200) {
        *error = "UPnP IGD description " + url + ": HTTP status " + std::to_string(http.status);
        return false;
    }
    std::memset(&impl_->data, 0, sizeof impl_->data);
    parserootdesc(http.body.data(), static_cast<int>(http.body.size()), &impl_->data);
    if (impl_->data.first.controlurl[0] == '\0' || impl_->data.first.servicetype[0] == '\0' ||
        std::strstr(impl_->data.first.servicetype, "WAN") == nullptr) {
        *error = "UPnP IGD description " + url + " names no WAN connection service";
        return false;
    }
    GetUPNPUrls(&impl_->urls, &impl_->data, url.c_str(), 0);
    impl_->open = impl_->urls.controlURL != nullptr;
    if (!impl_->open) {
        *error = "out of memory";
        return false;
    }
    // The control URL must stay on the router: a lying description may point elsewhere.
    std::string host, descHost, path;
    int port = 0;
    if (!SplitUrl(impl_->urls.controlURL, &host, &port, &path) || !SplitUrl(url, &descHost, &port, &path) ||
        host != descHost) {
        *error = std::string("UPnP IGD control address ") + impl_->urls.controlURL + " is not on the router";
        return false;
    }
    info_.descUrl = url;
    info_.friendlyName = Element(http.body, "friendlyName");
    info_.manufacturer = Element(http.body, "manufacturer");
    info_.model = Element(http.body, "modelName");
    info_.lanAddress = http.localAddress;
    char ext[40] = {};
    long long start = MonotonicMs();
    int rc = UPNP_GetExternalIPAddress(impl_->urls.controlURL, impl_->data.first.servicetype, ext);
    if (MonotonicMs() - start > deadlineMs_) {
        *error = "UPnP IGD did not answer within " + std::to_string(deadlineMs_) + " ms";
        return false;
    }
    if (rc == UPNPCOMMAND_HTTP_ERROR || rc == UPNPCOMMAND_INVALID_RESPONSE) {
        *error = "UPnP IGD control " + std::string(impl_->urls.controlURL) + ": " + UpnpErrorText(rc);
        return false;
    }
    if (rc == 0) { info_.externalIp = ext; }
    return true;
}

int Igd::Add(const Mapping &m, const std::string &description, int lease) {
    std::string ext = std::to_string(m.external), in = std::to_string(m.internal), leaseText = std::to_string(lease);
    std::string proto = m.proto == "udp" ? "UDP" : "TCP";
    long long start = MonotonicMs();
    int rc = UPNP_AddPortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(), in.c_str(),
                                 m.host.c_str(), description.c_str(), proto.c_str(), nullptr, leaseText.c_str());
    overran_ = MonotonicMs() - start > deadlineMs_;
    return rc;
}

int Igd::Get(const std::string &proto, int external, Mapping *out) {
    std::string ext = std::to_string(external);
    char client[40] = {}, port[8] = {}, desc[96] = {}, enabled[8] = {}, lease[20] = {};
    long long start = MonotonicMs();
    int rc = UPNP_GetSpecificPortMappingEntry(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(),
                                              proto == "udp" ? "UDP" : "TCP", nullptr, client, port, desc, enabled,
                                              lease);
    overran_ = MonotonicMs() - start > deadlineMs_;
    if (rc == 0) {
        out->method = "upnp";
        out->proto = proto;
        out->external = external;
        out->internal = std::atoi(port);
        out->host = client;
        out->description = desc;
        out->lifetime = std::atoi(lease);
    }
    return rc;
}

int Igd::Delete(const std::string &proto, int external) {
    std::string ext = std::to_string(external);
    long long start = MonotonicMs();
    int rc = UPNP_DeletePortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(),
                                    proto == "udp" ? "UDP" : "TCP", nullptr);
    overran_ = MonotonicMs() - start > deadlineMs_;
    return rc;
}

bool Igd::List(std::vector<Mapping> *out, std::string *error) {
    out->clear();
    // A router that never says "no more" must not keep us forever.
    constexpr int kMaxEntries = 4096;
    for (int i = 0; i < kMaxEntries; ++i) {
        std::string index = std::to_string(i);
        char ext[8] = {}, client[40] = {}, port[8] = {}, proto[8] = {}, desc[96] = {}, enabled[8] = {},
             remote[72] = {}, lease[20] = {};
        long long start = MonotonicMs();
        int rc = UPNP_GetGenericPortMappingEntry(impl_->urls.controlURL, impl_->data.first.servicetype,
                                                 index.c_str(), ext, client, port, proto, desc, enabled, remote,
                                                 lease);
        overran_ = MonotonicMs() - start > deadlineMs_;
        if (rc == 713 || (rc == 402 && i > 0)) { return true; }
        if (rc != 0) {
            *error = "listing the IGD's mappings: " + UpnpErrorText(rc);
            return false;
        }
        if (overran_) {
            *error = "listing the IGD's mappings: no answer within " + std::to_string(deadlineMs_) + " ms";
            return false;
        }
        Mapping m;
        m.method = "upnp";
        m.proto = (proto[0] == 'U' || proto[0] == 'u') ? "udp" : "tcp";
        m.external = std::atoi(ext);
        m.internal = std::atoi(port);
        m.host = client;
        m.description = desc;
        m.lifetime = std::atoi(lease);
        out->push_back(m);
    }
    return true;
}

}  // namespace tovu::portmap
