/*
 * Receives the syslog messages of other programs on a datagram socket under /tmp. Around wraps a
 * command so that it sees this socket as /dev/log, and Messages drains what has arrived.
 */
#include "support/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tovutest {

namespace {

// The sandbox's /dev is the machine's own: nothing may be made in it. A tmpfs takes its place
// for the one program, with the machine's entries bound back in and /dev/log added.
constexpr const char *kPrivateDev = R"(set -e
mkdir -p /tmp/.machine-dev
mount --rbind /dev /tmp/.machine-dev
mount -t tmpfs -o mode=755 tmpfs /dev
for name in $(ls -A /tmp/.machine-dev); do
  from=/tmp/.machine-dev/$name
  if [ -L "$from" ]; then cp -P "$from" "/dev/$name"
  elif [ -d "$from" ]; then mkdir "/dev/$name"; mount --rbind "$from" "/dev/$name"
  else : >"/dev/$name"; mount --bind "$from" "/dev/$name"
  fi
done
ln -s "$TOVU_TEST_SYSLOG" /dev/log
exec "$@"
)";

}  // namespace

SystemLog::SystemLog() : path_("/tmp/.system-log." + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // bind fails on a path that already exists, even one left by a dead process.
    unlink(path_.c_str());
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

SystemLog::~SystemLog() {
    if (fd_ >= 0) { close(fd_); }
    unlink(path_.c_str());
}

std::vector<std::string> SystemLog::Around(const std::vector<std::string> &argv) const {
    std::vector<std::string> line = {"/usr/bin/env", "TOVU_TEST_SYSLOG=" + path_, "/usr/bin/unshare", "--mount",
                                     "--propagation", "private", "/bin/sh", "-c", kPrivateDev, "sh"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

std::vector<std::string> SystemLog::Messages() {
    char buffer[8192];
    ssize_t n;
    // The socket is non-blocking, so an empty queue ends the loop instead of waiting. Each
    // datagram is one message, cut at 8192 bytes, and earlier ones stay in the returned list.
    while (fd_ >= 0 && (n = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
        received_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return received_;
}

}  // namespace tovutest
