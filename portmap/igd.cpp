// UPnP IGD through libminiupnpc. The description is fetched here, under our own deadline and
// size cap, and handed to the library's parser: its own fetch waits about 6 s for a silent
// router and takes an answer of any size.
#include <arpa/inet.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <tovu/core.h>

#include "portmap/portmap.h"

// Versions 17 and 18 differ in UPNP_GetValidIGD only, which discovery here does not use.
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
    } else {
        // SSDP answers come from every device on the LAN: only the router's own counts.
        int err = 0;
        UPNPDev *devices = upnpDiscover(settings.discoverMs, nullptr, nullptr, 0, 0, 2, &err);
        for (UPNPDev *d = devices; d != nullptr && url.empty(); d = d->pNext) {
            std::string host, path;
            int port = 0;
            if (d->descURL != nullptr && SplitUrl(d->descURL, &host, &port, &path) && host == router->szName) {
                url = d->descURL;
            }
        }
        freeUPNPDevlist(devices);
        if (url.empty()) {
            *error = std::string("no UPnP IGD of ") + router->szName + " answered discovery within " +
                     std::to_string(settings.discoverMs) + " ms";
            return false;
        }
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
