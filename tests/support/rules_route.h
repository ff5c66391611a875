// Routes of the test's own network namespace, changed with the real ip(8).
#pragma once

#include <string>
#include <vector>

namespace tovutest {

// Runs "ip route add default <route...>" (for example {"via", "127.0.0.2", "dev", "lo"}).
// Returns true when ip succeeded; *output receives what it printed.
bool AddDefaultRoute(const std::vector<std::string> &route, std::string *output = nullptr);

// Deletes every IPv4 default route. Routes outlive a test, so tests sharing a process start
// with this.
void RemoveDefaultRoutes();

}  // namespace tovutest
