/*
 * Moves the calling process into a private copy of the machine and can reset that copy later.
 * EnterSandbox leaves the host's namespaces first, then builds a new root on a tmpfs, with
 * overlays that catch writes and binds that let them through, and changes into it once the mounts
 * are done, because they need the host's paths as sources. It then records the kept folders and
 * the entered state for ResetFixedPaths, which deletes files and relies on both to spare the
 * host's.
 */
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovutest {

namespace fs = std::filesystem;

static bool gInSandbox = false;
static std::string gDefaultsFile;
static std::vector<std::string> gBinds;

// Reads errno, so it must run before another call can change it; the false it returns lets callers
// fail in one statement.
static bool Fail(const char *what, const std::string &arg = {}) {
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

static bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) { return Fail("socket"); }
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok ? true : Fail("loopback up");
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

bool EnterSandbox(const SandboxOptions &options) {
    if (gInSandbox) { return true; }
    // Read before unshare, because in a new user namespace without a map both would come back as
    // the overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWNET;
    if (uid != 0) { flags |= CLONE_NEWUSER; }
    if (unshare(flags) != 0) { return Fail("unshare"); }
    if (uid != 0) {
        // Without privilege the kernel refuses a gid_map until setgroups is denied. The maps make
        // the caller root inside: for uid 1000 the line is "0 1000 1".
        WriteProc("/proc/self/setgroups", "deny");
        if (!WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return Fail("id maps");
        }
    }
    // Otherwise the mounts made below could spread to the host's namespace.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) { return Fail("make private"); }

    std::string base = PickBase();
    if (base.empty()) { return Fail("base directory"); }
    if (mount("tovu-sandbox", base.c_str(), "tmpfs", 0, "mode=0755") != 0) { return Fail("tmpfs", base); }
    // An overlay needs its upper and work folders on one filesystem, here the tmpfs.
    std::string upper = base + "/upper", work = base + "/work", root = base + "/root";
    for (const auto &d : {upper, work, root}) {
        if (mkdir(d.c_str(), 0755) != 0) { return Fail("mkdir", d); }
    }
    std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0) { return Fail("overlay", root); }
    // An overlay of "/" does not show the filesystems mounted below it, so these would be bare
    // folders without the binds.
    for (const char *d : {"/proc", "/dev", "/sys"}) {
        std::string target = root + d;
        if (mount(d, target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) { return Fail("bind", d); }
    }
    // The fresh /tmp first, so that a directory bound from below /tmp stays visible.
    std::string tmp = root + "/tmp";
    if (mount("tovu-tmp", tmp.c_str(), "tmpfs", 0, "mode=1777") != 0) { return Fail("tmpfs", tmp); }
    // A checkout or build below /tmp would vanish under it: shown again the way the rest of the
    // machine is, through an overlay whose writes are thrown away (kept only where --bind asks).
    std::vector<std::string> kept = options.writableBinds;
    int layer = 0;
    for (const auto &d : HiddenUnderTmp(options)) {
        std::string target = root + d;
        // The first folder gets upper0 and work1, the second upper1 and work2: the numbers in a
        // pair differ, but no name is used twice.
        std::string up = base + "/upper" + std::to_string(layer);
        std::string wk = base + "/work" + std::to_string(++layer);
        std::error_code ec;
        fs::create_directories(target, ec);
        if (d.find_first_of(",:\\") != std::string::npos) {
            errno = EINVAL;
            return Fail("overlay of a folder whose name holds \",\", \":\" or \"\\\"", d);
        }
        std::string layerOpts = "lowerdir=" + d + ",upperdir=" + up + ",workdir=" + wk;
        if (mkdir(up.c_str(), 0755) != 0 || mkdir(wk.c_str(), 0755) != 0 ||
            mount("overlay", target.c_str(), "overlay", 0, layerOpts.c_str()) != 0) {
            return Fail("overlay", d);
        }
        kept.push_back(d);
    }
    // Done after the overlays, so that a bind below /tmp lies on top and its writes reach the real
    // folder.
    for (const auto &d : options.writableBinds) {
        std::string target = root + d;
        std::error_code ec;
        fs::create_directories(target, ec);
        if (mount(d.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) { return Fail("bind", d); }
    }
    // chroot alone leaves the working directory outside the new root, so chdir must follow.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) { return Fail("chroot", root); }
    if (!LoopbackUp()) { return false; }

    gDefaultsFile = options.defaultsFile.empty() ? std::string(TOVU_SOURCE_DIR "/data/tovuinfo.conf")
                                                 : options.defaultsFile;
    // The list and the flag come before ResetFixedPaths, which would empty the kept folders
    // without the one and return at once without the other.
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
        // The added slash compares whole names: a bind at /tmp/ab/c keeps the entry /tmp/ab, but
        // not /tmp/a.
        for (const auto &b : gBinds) {
            std::string e = entry.path().string();
            if (b == e || b.rfind(e + "/", 0) == 0) { holdsBind = true; }
        }
        if (!holdsBind) { fs::remove_all(entry.path(), ec); }
    }
    fs::remove_all("/etc/portforward", ec);
    fs::remove_all("/var/lib/portforward", ec);
    fs::create_directories("/etc.defaults", ec);
    fs::copy_file(gDefaultsFile, "/etc.defaults/tovuinfo.conf", fs::copy_options::overwrite_existing, ec);
    // ec holds the result of the copy alone by now; a failure is printed and does not reach the
    // caller.
    if (ec) { std::fprintf(stderr, "sandbox: defaults file %s: %s\n", gDefaultsFile.c_str(), ec.message().c_str()); }
}

}  // namespace tovutest
