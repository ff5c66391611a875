// A NAT-PMP and PCP router of the tests' own on 127.0.0.1:5351 that answers every request the
// way it is told to lie: replies cut short, lifetime 0 for a mapping it grants, an epoch that
// never moves, leases of a second, an external address of the wrong family, another version.
// The real daemon never does any of these. It records what it was asked.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovutest {

struct HostileAnswers {
    std::size_t cutTo = 0;         // send only this many bytes of each answer (0: all)
    bool lifetimeZero = false;     // a granted mapping answered with lifetime 0 ("deleted")
    int leaseCap = 0;              // grant at most this many seconds (0: as asked)
    int capPort = 0;               // leaseCap for this outside port alone (0: every port)
    bool stuckEpoch = false;       // the epoch stays 0 for ever
    bool wrongFamily = false;      // PCP: an IPv6 external address for an IPv4 mapping
    int version = -1;              // answer in this version instead of the request's
    int portShift = 0;             // grant the port asked plus this
    bool silent = false;           // answer nothing
    bool onlyMappings = false;     // the address (NAT-PMP) and the announce (PCP) come whole
};

struct HostileRequest {
    bool pcp = false;
    int op = 0;                    // NAT-PMP: 0 address, 1 udp, 2 tcp; PCP: 0 announce, 1 map
    int internal = 0, external = 0;
    uint32_t lifetime = 0;
    std::string nonce;             // PCP, hex
};

class HostilePortmap {
public:
    HostilePortmap() = default;
    ~HostilePortmap();
    HostilePortmap(const HostilePortmap &) = delete;
    HostilePortmap &operator=(const HostilePortmap &) = delete;

    bool Start(const HostileAnswers &answers);
    void Set(const HostileAnswers &answers);
    // Starts again, its epoch from 0, as a router that rebooted.
    void Restart();
    std::vector<HostileRequest> Requests();

private:
    void Serve();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    HostileAnswers answers_;
    std::vector<HostileRequest> requests_;
    long long started_ = 0;
    uint32_t epochBase_ = 1000;
};

}  // namespace tovutest
