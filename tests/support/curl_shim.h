// A recording stand-in for /usr/bin/curl inside the test sandbox. Every start is recorded: the
// arguments it got, its own process command line and, when it was told to read its config from
// standard input ("-K -"), that input. It then either answers with a canned output and exit
// status or hands over to the real curl, kept aside as /usr/bin/curl.real, with the same
// arguments and input.
#pragma once

#include <string>
#include <vector>

namespace tovutest {

struct CurlCall {
    std::vector<std::string> argv;     // after the program name
    std::vector<std::string> cmdline;  // /proc/<pid>/cmdline of the started process
    std::string input;                 // what it read from standard input
};

struct CurlShimOptions {
    bool passThrough = false;  // run the real curl after recording
    int exitCode = 0;          // otherwise: exit with this status ...
    std::string output;        // ... after writing this to standard output
};

// Installs (or reconfigures) the shim; false when the sandbox would not let it.
bool InstallCurlShim(const CurlShimOptions &options = {});
// Puts the real curl back at /usr/bin/curl.
void RemoveCurlShim();
// The starts recorded since the shim was installed, in order.
std::vector<CurlCall> CurlCalls();

// The shim for the life of the object, so that later tests of the same process get the real curl.
class CurlShim {
public:
    explicit CurlShim(const CurlShimOptions &options = {}) : ok_(InstallCurlShim(options)) {}
    ~CurlShim() { RemoveCurlShim(); }
    CurlShim(const CurlShim &) = delete;
    CurlShim &operator=(const CurlShim &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

}  // namespace tovutest
