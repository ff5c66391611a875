#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandbox/root_copy.h"

namespace tovutest {

namespace fs = std::filesystem;

static bool gInSandbox = false;
static std::string gDefaultsFile;
static std::vector<std::string> gBinds;

bool SandboxFail(const char *what, const std::string &arg) {
    std::fprintf(stderr, "sandbox: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
    return false;
}

static bool WriteProc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) { return false; }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

static std::string ReadSetting(const char *path) {
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value;
}

// An ordinary user's sandbox lives in a user namespace; where the machine allows none, say which
// setting forbids them and how to allow them.
static bool SayWhatUserNamespacesNeed(const char *what, int err) {
    std::fprintf(stderr,
                 "sandbox: cannot %s (%s): an ordinary user's sandbox needs unprivileged user\n"
                 "sandbox: namespaces, which this machine does not allow. Run it as root, or allow them:\n",
                 what, std::strerror(err));
    struct Setting {
        const char *file;
        const char *blocking;
        const char *name;
        const char *allow;
    };
    const Setting settings[] = {
        {"/proc/sys/kernel/unprivileged_userns_clone", "0", "kernel.unprivileged_userns_clone", "1"},
        {"/proc/sys/user/max_user_namespaces", "0", "user.max_user_namespaces", "10000"},
        {"/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1", "kernel.apparmor_restrict_unprivileged_userns", "0"},
    };
    bool named = false;
    for (const Setting &s : settings) {
        if (ReadSetting(s.file) == s.blocking) {
            std::fprintf(stderr, "sandbox:   %s is %s: as root, sysctl -w %s=%s (a file in /etc/sysctl.d/ keeps it)\n", s.name,
                         s.blocking, s.name, s.allow);
            named = true;
        }
    }
    if (!named) {
        std::fprintf(stderr, "sandbox:   no setting of this kernel forbids them: a container or security policy around this\n"
                             "sandbox:   process does (seccomp, a chroot, an AppArmor or SELinux rule)\n");
    }
    return false;
}

static bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) { return SandboxFail("socket"); }
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok ? true : SandboxFail("loopback up");
}

static std::string PickBase() {
    // An existing folder needs nothing created on the host: the tmpfs covers it in this mount
    // namespace only.
    for (const char *dir : {"/mnt", "/media", "/srv"}) {
        struct stat st {};
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) { return dir; }
    }
    char tmpl[] = "/tmp/tovu-sandbox-XXXXXX";
    const char *made = mkdtemp(tmpl);
    return made != nullptr ? std::string(made) : std::string();
}

// The top folders below /tmp that hold the source, the build, or what the options name.
static std::vector<std::string> HiddenUnderTmp(const SandboxOptions &options) {
    std::vector<std::string> paths = {TOVU_SOURCE_DIR, TOVU_BUILD_DIR};
    paths.insert(paths.end(), options.visible.begin(), options.visible.end());
    std::vector<std::string> tops;
    for (const auto &p : paths) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(p, ec);
        if (ec) { continue; }
        // Steps through "/", "tmp" and the next name: /tmp/checkout/sub gives /tmp/checkout, while
        // /tmp alone or /srv/x gives nothing.
        auto it = resolved.begin();
        if (it == resolved.end() || *it != "/" || ++it == resolved.end() || *it != "tmp" || ++it == resolved.end()) {
            continue;
        }
        std::string top = "/tmp/" + it->string();
        if (fs::is_directory(top, ec) && std::find(tops.begin(), tops.end(), top) == tops.end()) { tops.push_back(top); }
    }
    return tops;
}

// The machine's root becomes root, and the old one is taken away altogether (a chroot would keep
// it below, and forbid the user namespace that a sandbox inside this one may need).
static bool EnterRoot(const std::string &root) {
    if (chdir(root.c_str()) == 0 && syscall(SYS_pivot_root, ".", ".") == 0) {
        if (umount2(".", MNT_DETACH) != 0) { return SandboxFail("detach the machine's root"); }
        return chdir("/") == 0 || SandboxFail("chdir", "/");
    }
    // Refused where the machine's root is the initial ramfs, which cannot be moved.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) { return SandboxFail("chroot", root); }
    return true;
}

bool EnterSandbox(const SandboxOptions &options) {
    if (gInSandbox) { return true; }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    const bool newUser = uid != 0;
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (newUser) { flags |= CLONE_NEWUSER; }
    if (unshare(flags) != 0) {
        return newUser ? SayWhatUserNamespacesNeed("make a user namespace", errno) : SandboxFail("unshare");
    }
    if (newUser) {
        WriteProc("/proc/self/setgroups", "deny");
        if (!WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return SandboxFail("id maps");
        }
    }
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        // A namespace that is made but given no powers in it (an AppArmor restriction).
        return newUser && errno == EPERM ? SayWhatUserNamespacesNeed("mount in its user namespace", errno) : SandboxFail("make private");
    }

    std::string base = PickBase();
    if (base.empty()) { return SandboxFail("base directory"); }
    RootCopy copy(base, MountPoints(), InitialUserNamespace());
    // The folder that base covers, opened first, so that a copy made folder by folder shows it.
    struct Covered {
        int fd = -1;
        ~Covered() {
            if (fd >= 0) { close(fd); }
        }
    } covered;
    const bool covers = base.rfind("/tmp/", 0) != 0;
    if (covers) { covered.fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }
    if (mount("tovu-sandbox", base.c_str(), "tmpfs", 0, "mode=0755") != 0) { return SandboxFail("tmpfs", base); }
    std::string upper = base + "/upper", work = base + "/work", root = base + "/root";
    for (const auto &d : {upper, work, root}) {
        if (mkdir(d.c_str(), 0755) != 0) { return SandboxFail("mkdir", d); }
    }
    std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (!copy.WholeRootFits() || mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0) {
        if (mount("tovu-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0) { return SandboxFail("tmpfs", root); }
        if (!copy.CopyEachFolder(root, covered.fd, covers ? base : std::string())) { return false; }
    }
    for (const char *d : {"/proc", "/dev", "/sys"}) {
        std::string target = root + d;
        if (mount(d, target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) { return SandboxFail("bind", d); }
    }
    // The fresh /tmp first, so that a directory bound from below /tmp stays visible.
    std::string tmp = root + "/tmp";
    if (mount("tovu-tmp", tmp.c_str(), "tmpfs", 0, "mode=1777") != 0) { return SandboxFail("tmpfs", tmp); }
    // A checkout or build below /tmp would vanish under it: shown again the way the rest of the
    // machine is, through an overlay whose writes are thrown away (kept only where --bind asks).
    std::vector<std::string> kept = options.writableBinds;
    for (const auto &d : HiddenUnderTmp(options)) {
        std::string target = root + d;
        std::error_code ec;
        fs::create_directories(target, ec);
        if (int err = copy.Overlay(d, target); err != 0) {
            errno = err;
            return SandboxFail("overlay", d);
        }
        kept.push_back(d);
    }
    for (const auto &d : options.writableBinds) {
        std::string target = root + d;
        std::error_code ec;
        fs::create_directories(target, ec);
        if (mount(d.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) { return SandboxFail("bind", d); }
    }
    if (!EnterRoot(root) || !LoopbackUp()) { return false; }

    gDefaultsFile = options.defaultsFile.empty() ? std::string(TOVU_SOURCE_DIR "/data/tovuinfo.conf")
                                                 : options.defaultsFile;
    gBinds = kept;
    gInSandbox = true;
    ResetFixedPaths();
    return true;
}

bool InSandbox() { return gInSandbox; }

void ResetFixedPaths() {
    if (!gInSandbox) { return; }
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/tmp", ec)) {
        // Never empty what leads to a directory bound from outside: that is the host's.
        bool holdsBind = false;
        for (const auto &b : gBinds) {
            std::string e = entry.path().string();
            if (b == e || b.rfind(e + "/", 0) == 0) { holdsBind = true; }
        }
        if (!holdsBind) { fs::remove_all(entry.path(), ec); }
    }
    fs::remove_all("/etc/portforward", ec);
    fs::remove_all("/var/lib/portforward", ec);
    fs::create_directories("/etc.defaults", ec);
    // Replaced, not rewritten: in a user namespace the machine's own file cannot be written.
    fs::remove("/etc.defaults/tovuinfo.conf", ec);
    fs::copy_file(gDefaultsFile, "/etc.defaults/tovuinfo.conf", ec);
    if (ec) { std::fprintf(stderr, "sandbox: defaults file %s: %s\n", gDefaultsFile.c_str(), ec.message().c_str()); }
}

}  // namespace tovutest
