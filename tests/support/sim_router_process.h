// The simulated router (tests/sim_router/sim_router.py) as a child process of a test, and what
// it shows at its debug pages.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovutest {

struct SimRouterOptions {
    std::string personality;          // "a", "b" or "c"
    std::string address = "127.0.0.1";
    int port = 8080;
    std::string user = "admin";
    std::string password = "admin";
    std::string state;                // initial forwarding table as JSON ({"entries": [...]}), or empty
    bool errorPages = false;          // answer every administration request with an error page
    int dropAdd = 0;                  // the rule added N-th is answered well and forgotten
    int portSlots = 0;                // entries of personality a's port table; 0: its own 8
    std::string misbehave;            // a hostile mode of sim_router.py's --misbehave, or empty
    int delayMs = 0;                  // every page answered this many ms late, as a slow router does
    bool closeGaps = false;           // personality a: a removal moves the later entries up one place
    std::string wanAddress;           // the outside address personality a's status page shows, or its own
};

class SimRouter {
public:
    SimRouter() = default;
    ~SimRouter();
    SimRouter(const SimRouter &) = delete;
    SimRouter &operator=(const SimRouter &) = delete;

    // Starts the router and waits until it listens. False (with a message on stderr) on failure.
    bool Start(const SimRouterOptions &options);
    void Stop();

    // One line per table entry: "<table> <id|-> <proto> <host> <ext items> <internal items> <on|off>".
    std::vector<std::string> Table() const;
    // One line per request received: "<method> <path> <status>".
    std::vector<std::string> Requests() const;
    // The same with each request's parameters: "<method> <path> <status> <form-encoded parameters>".
    std::vector<std::string> Calls() const;
    // One line per change of the table, in order: "<add|del> <table> <id|-> <name|-> <proto> <host>
    // <ext items> <internal items>"; an entry replaced in its slot is a "del" and an "add".
    std::vector<std::string> Changes() const;
    // The same, each line after the router's monotonic second of the change ("12.345678 add ...").
    std::vector<std::string> TimedChanges() const;

private:
    std::string Get(const std::string &path) const;

    pid_t pid_ = -1;
    std::string address_;
    int port_ = 0;
};

// Lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string &text);

}  // namespace tovutest
