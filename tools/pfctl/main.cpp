// pfctl: port forwarding on the gateway router, from the command line. Its verbs and their
// options are the table of commands.cpp; 'pfctl --help' lists them.
#include <string>
#include <vector>

#include "commands.h"

namespace pfctl {
bool gVerbose = false;
}

int main(int argc, char **argv) { return pfctl::Run(std::vector<std::string>(argv + 1, argv + argc)); }
