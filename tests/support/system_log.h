// A system log for the programs a test runs: inside the sandbox there is none, so a program's
// syslog lines would go nowhere. The test listens on a socket of its own; Around(argv) runs argv
// in a mount namespace of its own whose /dev is the sandbox's own with /dev/log leading to that
// socket.
#pragma once

#include <string>
#include <vector>

namespace tovutest {

class SystemLog {
public:
    SystemLog();
    ~SystemLog();
    SystemLog(const SystemLog &) = delete;
    SystemLog &operator=(const SystemLog &) = delete;

    bool Listening() const { return fd_ >= 0; }
    // argv run with this log as the system log.
    std::vector<std::string> Around(const std::vector<std::string> &argv) const;
    // The messages received so far, each as syslog sent it ("<PRI>...ident[pid]: text").
    std::vector<std::string> Messages();

private:
    int fd_ = -1;
    std::string path_;
    std::vector<std::string> received_;
};

}  // namespace tovutest
