// Which router a command means when it is given none, one rule for every program: the address
// given, else the only router of /etc/portforward/router.conf, else the default gateway.
#pragma once

#include <string>

namespace pfapply {

// Reads only the section names of the settings (no password is deciphered). False, with the
// reason, when the rule names no router there.
bool ChooseRouter(const std::string &given, std::string *router, std::string *problem);

}  // namespace pfapply
