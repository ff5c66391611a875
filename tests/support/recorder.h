// Browser recordings for the tests: a real headless Chromium (tests/recorder/record.js, driven by
// playwright-core) clicks through a simulated router and writes a HAR file.
#pragma once

#include <string>

namespace tovutest {

struct RecordOptions {
    std::string session;     // the simulated router's personality: "a", "b", "c" or "d"
    std::string url;         // "http://127.0.0.1:8080"
    std::string har;         // where the recording goes
    std::string user = "admin";
    std::string password;    // typed into the browser only; handed over on standard input
    std::string host = "192.168.1.234";
    std::string routerPort = "47011";
    std::string hostPort = "47012";
    std::string protocol = "tcp";
    std::string name = "pfdraft";
};

// Records the session; "" when the HAR was written, else what went wrong.
std::string RecordSession(const RecordOptions &options);

}  // namespace tovutest
