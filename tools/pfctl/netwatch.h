// The kernel's word that this machine's addresses or routes changed (netlink), so that keep
// follows a new address or a new router within seconds instead of at its next round.
#pragma once

namespace pfctl {

class NetWatch {
public:
    NetWatch();
    ~NetWatch();
    NetWatch(const NetWatch &) = delete;
    NetWatch &operator=(const NetWatch &) = delete;

    bool Open() const { return fd_ >= 0; }
    // Waits up to ms for a change (or a signal, or a byte on wake, which is drained); true when
    // a change came. Changes that follow within a short while are taken with it, so a burst is
    // one change.
    bool Wait(int ms, int wake = -1);

private:
    void Drain();
    int fd_ = -1;
};

}  // namespace pfctl
