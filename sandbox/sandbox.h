// A throwaway copy of the machine for each test process: new mount and network namespaces (and a
// user namespace when not root), an overlay of "/" over a private tmpfs (for an ordinary user, an
// overlay of each top folder on a tmpfs root), entered as the root of the mount namespace, a fresh
// /tmp, loopback up, and the repository's defaults file at /etc.defaults/tovuinfo.conf.
#pragma once

#include <string>
#include <vector>

namespace tovutest {

struct SandboxOptions {
    // Directories (absolute) bound read-write at the same path inside, so that what is written
    // there outlives the sandbox.
    std::vector<std::string> writableBinds;
    // Copy of the defaults file to install; empty for the repository's data/tovuinfo.conf.
    std::string defaultsFile;
    // Paths that must stay visible inside, read only, even below /tmp (the working directory,
    // the command). The source and build folders always are.
    std::vector<std::string> visible;
};

// Enters the sandbox in this process. Returns false (with a message on stderr) when it cannot.
bool EnterSandbox(const SandboxOptions &options = {});

// True once EnterSandbox succeeded in this process.
bool InSandbox();

// Puts the fixed paths back as a fresh sandbox has them: empties /tmp, removes /etc/portforward
// and /var/lib/portforward, reinstalls the defaults file.
void ResetFixedPaths();

}  // namespace tovutest
