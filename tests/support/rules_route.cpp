/*
 * Changes the default routes by running the ip program through Run and taking a result of 0 as
 * success.
 */
#include "support/rules_route.h"

#include <unistd.h>

#include "support/files.h"

namespace tovutest {

namespace {

const char *IpProgram() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

}  // namespace

bool AddDefaultRoute(const std::vector<std::string> &route, std::string *output) {
    std::vector<std::string> argv{IpProgram(), "route", "add", "default"};
    argv.insert(argv.end(), route.begin(), route.end());
    return Run(argv, output) == 0;
}

void RemoveDefaultRoutes() {
    // Each pass deletes one route; the first failure ends the loop, and 32 bounds it.
    for (int i = 0; i < 32 && Run({IpProgram(), "-4", "route", "del", "default"}) == 0; ++i) {}
}

}  // namespace tovutest
