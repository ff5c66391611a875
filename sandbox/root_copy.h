// The writable copy of the machine's folders that the sandbox enters: overlays whose lower layers
// are the machine's folders and whose upper layers lie on the sandbox's private tmpfs.
#pragma once

#include <string>
#include <vector>

namespace tovutest {

class RootCopy {
public:
    // base: the private tmpfs that holds the upper layers; mounts: the machine's mount points.
    RootCopy(std::string base, std::vector<std::string> mounts, bool privileged);

    // True when one overlay of "/" shows the whole machine: everything except the pseudo file
    // systems the sandbox brings itself lies on the root file system, and the kernel lets us.
    bool WholeRootFits() const;

    // root shows the machine's folders, each an overlay of its own, on a tmpfs of ours, so that
    // where an overlay of "/" is refused (an ordinary user: it would show what lies below the
    // machine's mounts) the copy is still whole. coveredFd is the folder of "/" that base hides,
    // opened before base was mounted there (-1 when base hides none).
    bool CopyEachFolder(const std::string &root, int coveredFd, const std::string &covered);

    // Shows lower at target (a folder that exists) as an overlay whose writes go to base.
    // Returns 0 or the errno of the mount.
    int Overlay(const std::string &lower, const std::string &target);

private:
    bool HasMountBelow(const std::string &path) const;
    bool CopyFolder(const std::string &src, const std::string &path, const std::string &dst);
    bool CopyEntry(const std::string &src, const std::string &path, const std::string &dst);

    std::string base_;
    std::vector<std::string> mounts_;
    // In a user namespace the machine's files belong to owners it cannot show: a folder of
    // theirs cannot be written, nor copied up. The overlay's top folders are made ours instead.
    bool privileged_;
    bool userXattr_;  // the overlay's own marks as user.* xattrs, which a user namespace may set
    int layers_ = 0;
};

// Says on standard error what failed and why (errno); returns false.
bool SandboxFail(const char *what, const std::string &arg = {});

// The mount points of this mount namespace, from /proc/self/mountinfo.
std::vector<std::string> MountPoints();

// True when this process is in the machine's own user namespace (all ids mapped).
bool InitialUserNamespace();

}  // namespace tovutest
