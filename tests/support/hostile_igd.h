// The IGD of tests/support/hostile_igd.py, for what a real daemon never answers (garbage, escapes
// in its names, a wrong address, 725, pinhole ids that are none): on 127.0.0.1 (or --bind), for as
// long as the holder lives.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/programs.h"

namespace tovutest {

class HostileIgd {
public:
    explicit HostileIgd(std::vector<std::string> args) {
        const std::string portFile = "/var/tmp/hostile-igd.port";
        unlink(portFile.c_str());
        std::vector<std::string> argv = {"/usr/bin/python3", TOVU_SOURCE_DIR "/tests/support/hostile_igd.py",
                                         "--port-file", portFile, "--log", kLog};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = StartProgram(argv, "/dev/null");
        for (int i = 0; i < 300 && ReadFile(portFile).empty(); ++i) { usleep(10 * 1000); }
        port_ = ReadFile(portFile);
    }
    ~HostileIgd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            WaitProgram(pid_);
        }
    }
    HostileIgd(const HostileIgd &) = delete;
    HostileIgd &operator=(const HostileIgd &) = delete;
    bool Ready() const { return !port_.empty(); }
    std::string Url() const { return "http://127.0.0.1:" + port_ + "/rootDesc.xml"; }
    // The actions it was asked, a line each.
    static std::string Log() { return ReadFile(kLog); }

private:
    static constexpr const char *kLog = "/var/tmp/hostile-igd.log";
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace tovutest
