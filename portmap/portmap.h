// The standard port-mapping protocols (UPnP IGD, NAT-PMP, PCP): a router that no database
// author has described can still be reached through whichever of them it answers. The clients,
// their settings and our record of what we mapped; the road above decides what to map.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"
#include "portmap/url.h"

namespace tovu::portmap {

// Milliseconds on the monotonic clock, for deadlines.
long long MonotonicMs();

// Deadlines and limits from the defaults file, each with a sound default.
struct Settings {
    int upnpMs = 2000;      // one IGD exchange (the description fetch, each SOAP call)
    int discoverMs = 1000;  // SSDP search when the router's section names no description URL
    int natpmpMs = 1000;    // one NAT-PMP request and its reply, retransmits included
    int pcpMs = 1000;       // one PCP request and its reply, retransmits included
    int webMs = 2000;       // the router's login page, for detection only
    int leaseSeconds = 3600;
    int maxPorts = 128;     // ports one rule may map
    int keepMaxBackoff = 300;
    int runSeconds = 120;   // one whole run (an apply, a listing, a round of keep), every exchange in it
    // keep renews a mapping at most this often; one granted for less lapses between renewals.
    int renewFloorSeconds = 30;
    int checkSeconds = 60;          // keep asks each protocol router whether it restarted this often
    std::string addressProgram;     // run when the router's outside address changes; empty: none
    int addressProgramSeconds = 30; // its deadline
};
Settings LoadSettings();
// Why a run stopped when its own deadline passed.
std::string RunOverText(const Settings &settings);

// Whether the router's answer to a mapping's request has been checked: a mapping is recorded as
// asked for before its request goes, so a run killed meanwhile leaves it for the next to finish
// or undo.
enum class Phase { Asking, Held };

// One mapping on the router, as we made it or as the router lists it.
struct Mapping {
    std::string router;
    std::string method;      // "upnp", "natpmp", "pcp"
    std::string proto;       // "tcp" or "udp"
    int external = 0;        // the port granted; while asking, the port asked
    int internal = 0;
    std::string host;        // LAN host the traffic goes to
    int lifetime = 0;        // seconds the router granted (0: until removed)
    long long expires = 0;   // wall-clock second it lapses (0: never)
    uint32_t epoch = 0;      // router's epoch when granted (NAT-PMP, PCP)
    std::string nonce;       // PCP mapping nonce, 24 hex digits
    std::string rule;        // rule id that asked for it
    std::string description; // as the router lists it (IGD)
    int family = 4;          // 4, or 6 for an IPv6 mapping or pinhole
    Phase phase = Phase::Held;
    int asked = 0;           // the external port asked, where the router granted another
    long long granted = 0;   // wall-clock second of the grant
    std::string pinhole;     // the IGD's id of an IPv6 pinhole
    std::string router6;     // the router's IPv6 address a pinhole was asked of: it is closed there
};

// Whether the router's epoch (seconds since its mappings began) went back, or is behind what it
// must be by now for m, granted at epoch m.epoch: then it restarted and lost its mappings. Its
// clock may run a little slow, so 7/8 of the time passed here and 2 s of slack. An epoch that
// has not moved at all tells nothing (past the router's first minute).
bool EpochWentBack(const Mapping &m, uint32_t epochNow, long long nowSeconds);

// Our own record of what we mapped, in /var/lib/portforward beside the database; false (with
// the reason, also logged) when it cannot be read or is not a plain file of a sane size.
bool LoadState(std::vector<Mapping> *out, std::string *why = nullptr);
// Replaces every record of router with mine (temp file, fsync, rename, fsync of the folder).
bool SaveState(const std::string &router, const std::vector<Mapping> &mine, std::string *why = nullptr);

// What IGD mappings of ours carry at the start of their description: the mark, this appliance's
// id and the rule ("tovu-portforward 1a2b3c4d rule web"). Earlier versions wrote no id.
constexpr const char *kMarker = "tovu-portforward";
// Eight hex digits that name this appliance, from its machine id (or made once and kept).
std::string ApplianceId();
// The description of an IGD mapping of appliance's for rule.
std::string Description(const std::string &appliance, const std::string &rule);
enum class Mark { None, Ours, Another, Earlier };
Mark MarkOf(const std::string &description, const std::string &appliance);
// Whether a mapping the IGD lists is ours: marked with our id, whatever host it maps to; marked
// the earlier way, when it maps to our own address (self) or is in our record.
bool OursByMark(const Mapping &listed, const std::string &appliance, const std::string &self, bool inRecord);
// The rule id a mark names, "" when none.
std::string RuleOfMark(const std::string &description);

// --- the clients; each failure says what went wrong, as a cause and in words ---

struct Http {
    int status = 0;
    std::string body;
    std::string localAddress;  // the address we reached the server from
};
// A GET with one deadline for the whole exchange and a cap on the answer's size.
bool HttpGet(const std::string &url, int timeoutMs, std::size_t maxBytes, Http *out, Failure *error);
// The same for a POST of body, with extra header lines (each ending in CRLF), sent from source
// when one is given (the socket bound to it).
bool HttpPost(const std::string &url, const std::string &headers, const std::string &body, int timeoutMs,
              std::size_t maxBytes, Http *out, Failure *error, const std::string &source = "");
// A numeric IPv4 or IPv6 address (IPv6 link-local with "%link") and port as a socket address.
bool SocketAddress(const std::string &host, int port, sockaddr_storage *out, socklen_t *len);

struct IgdInfo {
    std::string descUrl, friendlyName, manufacturer, model, externalIp, lanAddress;
    bool externalAnswered = false;  // GetExternalIPAddress answered (externalIp may still be empty)
};
class Igd {
public:
    Igd();
    ~Igd();
    Igd(const Igd &) = delete;
    Igd &operator=(const Igd &) = delete;
    // The router's IGD: its description URL from the section ("upnp_url"), or found by SSDP.
    bool Open(const HashNode *router, const Settings &settings, Failure *error);
    const IgdInfo &Info() const { return info_; }
    // 0 or the UPnP error code (negative: no valid answer).
    int Add(const Mapping &m, const std::string &description, int lease);
    int Get(const std::string &proto, int external, Mapping *out);
    int Delete(const std::string &proto, int external);
    // Every mapping the router lists, every host's; false when the listing broke off.
    bool List(std::vector<Mapping> *out, Failure *error);
    // Whether the last call ran out of the exchange deadline.
    bool Overran() const { return lastError_.cause == Cause::kTimedOut; }
    // Why the last call got no valid answer.
    const Failure &LastError() const { return lastError_; }
    // From now on every exchange also ends by deadlineMs (MonotonicMs); once it has passed, no
    // request goes out and the call fails with why.
    void SetRunDeadline(long long deadlineMs, std::string why) {
        runDeadlineMs_ = deadlineMs;
        runOver_ = std::move(why);
    }

    // IPv6 pinholes (IGD v2 WANIPv6FirewallControl), asked of the router's IPv6 address router6
    // from host6 itself: the router refuses a pinhole asked from any other address. Leases
    // 1-86400 s. 0 or the UPnP error code.
    bool HasPinholes() const;
    int AddPinhole(const std::string &router6, const std::string &host6, const std::string &proto, int port, int lease,
                   std::string *id);
    int UpdatePinhole(const std::string &router6, const std::string &host6, const std::string &id, int lease);
    int DeletePinhole(const std::string &router6, const std::string &host6, const std::string &id);

private:
    struct Reply;
    int CallAt(const std::string &service, const std::string &controlUrl, const std::string &source,
               const char *action, const std::vector<std::pair<const char *, std::string>> &args, Reply *reply);
    std::string PinholeUrl(const std::string &router6) const;
    int Pinhole(const char *action, const std::string &router6, const std::string &source,
                const std::vector<std::pair<const char *, std::string>> &args, std::string *id);
    // One SOAP action under the exchange deadline and a size cap: 0, the router's UPnP error
    // code, or a negative code when no valid answer came.
    int Call(const char *action, const std::vector<std::pair<const char *, std::string>> &args, Reply *reply);
    // The mapping an entry's answer names; false, with lastError_ saying why, when it names none.
    bool ReadEntry(Reply *reply, const char *action, Mapping *out);
    struct Impl;
    Impl *impl_;
    IgdInfo info_;
    int deadlineMs_ = 2000;
    long long runDeadlineMs_ = 0;
    std::string runOver_;
    Failure lastError_;
};
std::string UpnpErrorText(int code);
// UPnP errors the road tells apart.
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanentLeases = 725;
// Pinhole leases the IGD takes.
constexpr int kPinholeMaxLease = 86400;

struct Granted {
    int external = 0;
    int lifetime = 0;
    uint32_t epoch = 0;
    std::string externalIp;  // the router's outside address, where the answer carries it
    int refusal = 0;         // the router's own result code when it answered with a refusal
};
// NAT-PMP's and PCP's result codes for a router without an address it can map on.
constexpr int kNatpmpNetworkFailure = 3;
constexpr int kPcpNoResources = 8;
constexpr int kPcpCannotProvideExternal = 11;
// Public address and epoch; false with the reason on failure or silence.
bool NatpmpAddress(const std::string &router, int timeoutMs, Granted *out, Failure *error);
// Maps (lifetime > 0) or removes (lifetime 0) one port for this host.
bool NatpmpMap(const std::string &router, const std::string &proto, int internal, int external, int lifetime,
               int timeoutMs, Granted *out, Failure *error);

// PCP MAP for host (this host when it is our own address, else through the third-party option).
// nonce is 24 hex digits, made afresh when empty.
bool PcpMap(const std::string &router, const std::string &host, const std::string &proto, int internal,
            int external, int lifetime, std::string *nonce, int timeoutMs, Granted *out, Failure *error);
// PCP MAP of an IPv6 pinhole: port opened on host6 (this appliance's own address, the request
// sent from it) through the router's IPv6 address router6; lifetime 0 removes it.
bool PcpMap6(const std::string &router6, const std::string &host6, const std::string &proto, int port, int lifetime,
             std::string *nonce, int timeoutMs, Granted *out, Failure *error);
// A fresh mapping nonce (24 hex digits), "" when no random bytes can be had. Made before the
// request goes, so that the record of it holds the nonce its removal needs.
std::string NewPcpNonce();
// An ANNOUNCE: whether the router speaks PCP, and its epoch.
bool PcpAnnounce(const std::string &router, int timeoutMs, Granted *out, Failure *error);

// The port a PCP server listens on, towards which our own address is looked up too.
inline constexpr int kPcpPort = 5351;

}  // namespace tovu::portmap
