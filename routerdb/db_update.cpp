// Router database update from the download server. Everything is fetched into a private
// staging folder with bounded downloads, the archive is verified against the publisher's key,
// its members are checked before anything is unpacked, every model is loaded from staging, and
// only then does the new release replace the live one in a single rename. A failure or a kill
// at any point leaves the live database and its version as they were.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/child_process.h"
#include "lib/internal/clock.h"
#include "lib/internal/guard.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "lib/internal/shown.h"
#include "lib/internal/text.h"
#include "routerdb/db_archive.h"
#include "routerdb/db_limits.h"
#include "routerdb/db_layout.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kVersionFile = tovu::paths::kDbVersion;
constexpr const char *kDbDir = tovu::paths::kDbDir;
constexpr const char *kEtcDir = tovu::paths::kConfDir;
constexpr const char *kDefaultsFile = tovu::paths::kDefaults;
constexpr const char *kCurrentLink = tovu::paths::kDbCurrent;
constexpr char kEtcNewSuffix[] = ".tovu-new";
constexpr int kSdkLevel = 12;  // "012"
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// Far above a version file or the Base64 text of a signature; a bigger answer is not one.
constexpr std::uint64_t kMaxSmallFile = 4096;

// Limits from the defaults file; a missing or unusable value takes the default.
struct Settings {
    int timeoutSeconds = 120;  // each download, the listing and the unpack
    int tries = 3;
    std::uint64_t maxArchive = tovu::kDbMaxArchive.value;
    std::uint64_t maxUnpacked = tovu::kDbMaxUnpacked.value;
    std::uint64_t maxFiles = tovu::kDbMaxFiles.value;
    int lockWaitSeconds = 30;
};

std::uint64_t SettingOr(const char *key, std::uint64_t fallback, std::uint64_t most) {
    char text[64] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, key, text, sizeof text, 0) < 1) { return fallback; }
    std::string_view t(text);
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) {
        return fallback;
    }
    std::uint64_t v = std::stoull(std::string(t));
    if (v == 0) { return fallback; }
    return v < most ? v : most;
}

Settings ReadSettings() {
    Settings s;
    s.timeoutSeconds = static_cast<int>(SettingOr("routerdb_timeout", 120, 86400));
    s.tries = static_cast<int>(SettingOr("routerdb_tries", 3, 100));
    s.maxArchive = SettingOr(tovu::kDbMaxArchive.key, s.maxArchive, 1ull << 40);
    s.maxUnpacked = SettingOr(tovu::kDbMaxUnpacked.key, s.maxUnpacked, 1ull << 40);
    s.maxFiles = SettingOr(tovu::kDbMaxFiles.key, s.maxFiles, 100000000);
    s.lockWaitSeconds = static_cast<int>(SettingOr("routerdb_lock_wait", 30, 86400));
    return s;
}

// A machine that never had a database has neither directory yet; the first update makes them
// (with the mode the library gives every directory it creates) instead of failing later.
bool EnsureDir(const char *dir) {
    struct stat st {};
    if (stat(dir, &st) == 0) { return true; }
    if (mkdir(dir, 0644) != 0 && errno != EEXIST) {
        PF_ERR("Failed to mkdir %s, errno=%m", dir);
        return false;
    }
    return true;
}

int ToInt(const char *text) {
    int value = 0;
    return tovu::ParseLeadingInt(text, &value) ? value : 0;
}

std::string Join(const char *dir, const char *file) {
    char buffer[kPathSize];
    tovu::FormatFixed(buffer, sizeof buffer, "%s/%s", dir, file);
    return buffer;
}

// wget writes to a pipe that the runner reads, so the cap holds while the bytes arrive (a
// flooding server is cut off at cap + 1 bytes) and the deadline covers the whole transfer,
// retries included (a server that trickles is cut off too).
bool Download(const char *file, const std::string &target, std::uint64_t cap, const Settings &s, std::string *why) {
    std::string url = Join(GetRouterDBPath(), file);
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot create " + target + ": " + std::strerror(errno);
        return false;
    }
    int perTry = s.timeoutSeconds < 30 ? s.timeoutSeconds : 30;
    tovu::ChildOptions o;
    o.deadlineMs = tovu::NowMs() + s.timeoutSeconds * 1000L;
    o.pipeOutput = true;
    o.maxOutput = cap;
    const tovu::ChildOutcome ran =
        tovu::RunChild({tovu::paths::kWget, "-q", "-O", "-", "--timeout=" + std::to_string(perTry),
                        "--tries=" + std::to_string(s.tries), "--waitretry=1", "--", url},
                       o, fd);
    bool ok = ran.Ok() && ran.error == 0;
    switch (ran.end) {
    case tovu::ChildEnd::kOk:
        if (ran.error != 0) { *why = "cannot write " + target + ": " + std::strerror(ran.error); }
        break;
    case tovu::ChildEnd::kTimedOut: *why = "no complete answer within " + std::to_string(s.timeoutSeconds) + " s"; break;
    case tovu::ChildEnd::kTooLarge: *why = "larger than the limit of " + std::to_string(cap) + " bytes"; break;
    case tovu::ChildEnd::kSpawnFailed: *why = std::string("cannot start ") + tovu::paths::kWget; break;
    case tovu::ChildEnd::kExitCode:
    case tovu::ChildEnd::kSignal: *why = "wget failed with status " + std::to_string(ran.Status()); break;
    }
    ok = close(fd) == 0 && ok;
    if (!ok) { unlink(target.c_str()); }
    return ok;
}

// Strict Base64 (blanks and line breaks ignored) that must decode to exactly want bytes.
bool DecodeBase64(std::string_view text, unsigned char *out, std::size_t want) {
    std::string clean;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) { clean += c; }
    }
    if (clean.empty() || clean.size() % 4 != 0) { return false; }
    std::vector<unsigned char> decoded(clean.size() / 4 * 3 + 3);
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) { return false; }
    EVP_DecodeInit(ctx);
    int n = 0;
    int tail = 0;
    bool ok = EVP_DecodeUpdate(ctx, decoded.data(), &n, reinterpret_cast<const unsigned char *>(clean.data()),
                               static_cast<int>(clean.size())) >= 0 &&
              EVP_DecodeFinal(ctx, decoded.data() + n, &tail) == 1;
    EVP_ENCODE_CTX_free(ctx);
    if (!ok || static_cast<std::size_t>(n + tail) != want) { return false; }
    std::memcpy(out, decoded.data(), want);
    return true;
}

bool ReadPublicKey(unsigned char (&key)[kKeySize]) {
    char text[1024] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "routerdb_sign_pubkey", text, sizeof text, 0) < 1 || text[0] == '\0') {
        return false;
    }
    return DecodeBase64(text, key, kKeySize);
}

// The publisher may give the signature as its 64 raw bytes or as their Base64 text.
bool ReadSignature(const std::string &path, unsigned char (&sig)[kSignatureSize]) {
    std::string text;
    if (!tovu::ReadSmallFile(path, kMaxSmallFile, &text)) { return false; }
    if (text.size() == kSignatureSize) {
        std::memcpy(sig, text.data(), kSignatureSize);
        return true;
    }
    return DecodeBase64(text, sig, kSignatureSize);
}

bool VerifyData(const unsigned char *data, std::size_t size, const unsigned char (&key)[kKeySize],
                const unsigned char (&sig)[kSignatureSize]) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, kKeySize);
    if (pkey == nullptr) { return false; }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig, kSignatureSize, data, size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// Ed25519 has no streaming form, so the archive is mapped whole (its size is capped). It lies
// in our private staging folder, so what tar reads later is what was verified.
bool VerifyArchive(const std::string &path, const unsigned char (&key)[kKeySize],
                   const unsigned char (&sig)[kSignatureSize]) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) { return false; }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::size_t size = static_cast<std::size_t>(st.st_size);
        if (size == 0) {
            static const unsigned char empty = 0;
            ok = VerifyData(&empty, 0, key, sig);
        } else {
            void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                ok = VerifyData(static_cast<const unsigned char *>(map), size, key, sig);
                munmap(map, size);
            }
        }
    }
    close(fd);
    return ok;
}

// Nothing of an archive is looked into unless the publisher's key vouches for it.
bool FetchAndVerify(const std::string &staging, const std::string &archive, const Settings &s) {
    unsigned char key[kKeySize];
    if (!ReadPublicKey(key)) {
        PF_ERR("no valid routerdb_sign_pubkey in %s, archive not trusted", kDefaultsFile);
        return false;
    }
    std::string sigPath = staging + "/routerdb2.tgz.sig";
    std::string why;
    if (!Download("routerdb2.tgz.sig", sigPath, kMaxSmallFile, s, &why)) {
        PF_ERR("cannot fetch the signature of routerdb2.tgz: %s", why.c_str());
        return false;
    }
    unsigned char sig[kSignatureSize];
    if (!ReadSignature(sigPath, sig)) {
        PF_ERR("malformed signature of routerdb2.tgz");
        return false;
    }
    if (!VerifyArchive(archive, key, sig)) {
        PF_ERR("bad signature of routerdb2.tgz");
        return false;
    }
    return true;
}

// The staging folder never outlives the update, however it ends.
struct Staging {
    std::string dir;
    Staging() = default;
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    ~Staging() {
        std::error_code ec;
        if (!dir.empty()) { fs::remove_all(dir, ec); }
    }
};

// Files placed beside the settings: written whole next to their place, renamed in at the end.
struct EtcFiles {
    std::vector<tovu::FileReplacement> files;

    bool Stage(const std::string &from, const char *name) {
        const std::string place = Join(kEtcDir, name);
        tovu::FileReplacement file;
        int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = in >= 0 && file.Begin(place, 0644, place + kEtcNewSuffix);
        char chunk[65536];
        ssize_t n = 0;
        while (ok && (n = read(in, chunk, sizeof chunk)) > 0) {
            ok = file.Write(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
        ok = ok && n == 0 && file.Finish();
        int saved = errno;
        if (in >= 0) { close(in); }
        if (!ok) {
            PF_ERR("cannot write %s: %s", (place + kEtcNewSuffix).c_str(), std::strerror(saved));
            return false;
        }
        files.push_back(std::move(file));
        return true;
    }

    bool Commit() {
        for (tovu::FileReplacement &file : files) {
            if (!file.Commit() && !file.Placed()) {
                PF_ERR("cannot put %s in place: %s", file.path().c_str(), std::strerror(errno));
                return false;
            }
        }
        files.clear();
        return true;
    }
};

void CleanEtcLeftovers() {
    for (const char *name : {tovu::kReleaseSdk, tovu::kReleaseUpnp}) {
        unlink((Join(kEtcDir, name) + kEtcNewSuffix).c_str());
    }
}

struct LockHold {
    bool held = false;
    ~LockHold() {
        if (held) { TOVUPFLockRelease(); }
    }
};

bool Unpack(const std::string &archive, const std::string &tree, const tovu::ArchiveListing &listing,
            const Settings &s) {
    if (mkdir(tree.c_str(), 0700) != 0) {
        PF_ERR("cannot make %s: %s", tree.c_str(), std::strerror(errno));
        return false;
    }
    // Owners and modes from the archive are not kept; no single file may outgrow the listing.
    tovu::ChildOptions o;
    o.deadlineMs = tovu::NowMs() + s.timeoutSeconds * 1000L;
    o.maxFileBytes = static_cast<off_t>(listing.bytes + 1);
    o.captureError = true;
    const tovu::ChildOutcome ran = tovu::RunChild(
        {tovu::paths::kTar, "-xzf", archive, "-C", tree, "--no-same-owner", "--no-same-permissions"}, o);
    if (ran.end == tovu::ChildEnd::kSpawnFailed) {
        PF_ERR("cannot start %s", tovu::paths::kTar);
        return false;
    }
    if (ran.end == tovu::ChildEnd::kTimedOut) {
        PF_ERR("tar could not unpack routerdb2.tgz within the time limit");
        return false;
    }
    if (!ran.Ok()) {
        // A file outgrowing the listing ends tar with SIGXFSZ. A full disk is said as such: the
        // administrator can do something about it, and tar's own words may be in any language.
        std::string room;
        struct statvfs disk {};
        if (statvfs(tree.c_str(), &disk) == 0) {
            const unsigned long long free = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
            if (free < listing.bytes) {
                room = ": the disk holding " + std::string(tovu::paths::kDbDir) + " is full (" + std::to_string(free) +
                       " bytes free, the database unpacks to " + std::to_string(listing.bytes) + ")";
            }
        }
        std::string said = ran.errorText.substr(0, ran.errorText.find('\n'));
        if (!said.empty()) { said = "; " + tovu::Shown(said.substr(0, 200)); }
        PF_ERR("tar could not unpack routerdb2.tgz (status %d)%s%s", ran.Status(), room.c_str(), said.c_str());
        return false;
    }
    std::string why;
    if (!tovu::SettleUnpackedTree(tree, listing, &why)) {
        PF_ERR("refusing routerdb2.tgz: %s", why.c_str());
        return false;
    }
    return true;
}

int Update(unsigned int flags) {
    const bool allowDowngrade = (flags & TOVUPF_DBUPDATE_ALLOW_DOWNGRADE) != 0;
    const Settings s = ReadSettings();
    LockHold lock;
    if (TOVUPFLockAcquire(s.lockWaitSeconds) != 0) {
        PF_ERR("router database update not started: the lock is held");
        return -1;
    }
    lock.held = true;
    if (!EnsureDir(kDbDir)) { return -1; }
    tovu::CleanDatabaseLeftovers();
    CleanEtcLeftovers();

    int installed = TOVUPFRouterDBVersionGet();
    Staging staging;
    std::string why;
    if (!tovu::MakeStagingFolder(&staging.dir, &why)) {
        PF_ERR("%s", why.c_str());
        return -1;
    }

    std::string offeredFile = staging.dir + "/routerdb_version";
    if (!Download("routerdb_version", offeredFile, kMaxSmallFile, s, &why)) {
        PF_ERR("cannot fetch routerdb_version: %s", why.c_str());
        PF_ERR("cannot contact server");
        return -1;
    }
    char text[kPathSize] = {};
    if (TLIBCFileGetKeyValue(offeredFile.c_str(), "version", text, sizeof text, 0) < 1) {
        PF_ERR("cannot get new router db version");
        return -1;
    }
    int offered = ToInt(text);
    if (offered < 1) {
        PF_ERR("cannot get server version");
        return -1;
    }
    if (installed >= 1 && installed >= offered && !(allowDowngrade && installed != offered)) { return 0; }
    PF_ERR("starting update router DB version from %d to %d", installed, offered);

    std::string archive = staging.dir + "/routerdb2.tgz";
    if (!Download("routerdb2.tgz", archive, s.maxArchive, s, &why)) {
        PF_ERR("cannot fetch routerdb2.tgz: %s", why.c_str());
        PF_ERR("update upnp router info(1) failed");
        return -1;
    }

    const std::string tree = staging.dir + "/tree";
    const std::string release = tree + "/" + tovu::kReleaseRoot;
    tovu::ArchiveListing listing;
    int inside = 0;
    bool sound = FetchAndVerify(staging.dir, archive, s);
    if (sound) {
        tovu::ArchiveLimits limits{s.maxUnpacked, s.maxFiles, tovu::NowMs() + s.timeoutSeconds * 1000L};
        sound = tovu::ListArchive(archive, limits, &listing, &why);
        if (!sound) {
            PF_ERR("refusing routerdb2.tgz: it holds %s", why.c_str());
        } else if (!listing.hasTree || !listing.hasVersion) {
            PF_ERR("refusing routerdb2.tgz: it lacks %s/%s/ or %s/%s", tovu::kReleaseRoot, tovu::kReleaseTree,
                   tovu::kReleaseRoot, tovu::kReleaseVersion);
            sound = false;
        }
    }
    sound = sound && Unpack(archive, tree, listing, s);
    if (sound) {
        std::string versionPath = release + "/" + tovu::kReleaseVersion;
        std::string unpacked;
        char inner[kPathSize] = {};
        if (!tovu::ReadSmallFile(versionPath, kMaxSmallFile, &unpacked) || unpacked != listing.versionFile ||
            TLIBCFileGetKeyValue(versionPath.c_str(), "version", inner, sizeof inner, 0) < 1 ||
            (inside = ToInt(inner)) < 1) {
            PF_ERR("refusing routerdb2.tgz: its %s holds no version", tovu::kReleaseVersion);
            sound = false;
        } else if (inside != offered) {
            PF_ERR("refusing routerdb2.tgz: it holds version %d, the server offered %d", inside, offered);
            sound = false;
        } else if (installed >= 1 && inside <= installed && !allowDowngrade) {
            PF_ERR("refusing routerdb2.tgz: its version %d is not above the installed %d", inside, installed);
            sound = false;
        }
    }
    sound = sound && tovu::LoadEveryModel(release + "/" + tovu::kReleaseTree, "routerdb2.tgz");
    if (!sound) {
        PF_ERR("update upnp router info(2) failed");
        return -1;
    }

    EtcFiles etc;
    std::string sdkPath = release + "/" + tovu::kReleaseSdk;
    struct stat st {};
    bool sdkThere = lstat(sdkPath.c_str(), &st) == 0;
    if (!sdkThere) { PF_ERR("routerdb2.tgz holds no %s/%s to install", tovu::kReleaseRoot, tovu::kReleaseSdk); }
    // EnsureDir and Stage say themselves what went wrong.
    if (!sdkThere || !EnsureDir(kEtcDir) || !etc.Stage(sdkPath, tovu::kReleaseSdk)) {
        PF_ERR("update upnp router info(3) failed");
        return -1;
    }
    char sdk[8] = {};
    int rc = TLIBCFileGetKeyValue(sdkPath.c_str(), "version", sdk, sizeof sdk, 0);
    if (rc < 0) {
        PF_ERR("can not read router sdk version");
    } else if (rc > 0 && ToInt(sdk) == kSdkLevel) {
        std::string upnpPath = release + "/" + tovu::kReleaseUpnp;
        if (lstat(upnpPath.c_str(), &st) != 0 || !etc.Stage(upnpPath, tovu::kReleaseUpnp)) {
            PF_ERR("routerdb2.tgz holds no %s/%s for SDK level %d", tovu::kReleaseRoot, tovu::kReleaseUpnp,
                   kSdkLevel);
            PF_ERR("udate upnp router info(4) failed");
            return -1;
        }
    }

    // The extras go first: should the swap then fail or be killed, the next update runs again
    // and puts a matching pair in place.
    std::string name = std::string("v").append(std::to_string(inside)).append(".").append(std::to_string(time(nullptr)))
                           .append(".").append(std::to_string(getpid()));
    int err = 0;
    if (!tovu::AdoptReleaseLayout(&why) || !etc.Commit() || !tovu::PromoteRelease(release, name, &err, &why)) {
        if (!why.empty()) { PF_ERR("%s", why.c_str()); }
        int status = err != 0 ? err : (errno != 0 ? errno : 1);
        PF_ERR("FAILED, mv from %s to %s, err=%d", release.c_str(), kCurrentLink, status);
        return status;
    }
    int now = TOVUPFRouterDBVersionGet();
    if (now < 0) {
        PF_ERR("cannot router info");
        return 0;
    }
    syslog(LOG_ERR, "update router DB successfully");
    return now;
}

}  // namespace

namespace tovu {

// Every version folder must hold a description and a script that the library can load, or the
// routers configured for it would stop working the moment the release goes live.
bool LoadEveryModel(const std::string &tree, const char *what) {
    namespace fs = std::filesystem;
    std::error_code ec;
    int models = 0;
    for (const fs::directory_entry &brand : fs::directory_iterator(tree, ec)) {
        if (!brand.is_directory(ec)) { continue; }
        for (const fs::directory_entry &model : fs::directory_iterator(brand.path(), ec)) {
            if (!model.is_directory(ec)) { continue; }
            for (const fs::directory_entry &version : fs::directory_iterator(model.path(), ec)) {
                if (!version.is_directory(ec)) { continue; }
                std::string name = fs::relative(version.path(), tree).string();
                std::string des = (version.path() / "router.des").string();
                std::string tov = (version.path() / "router.tov").string();
                HashNode *desc = nullptr;
                ListNode *script = nullptr;
                bool ok = TOVUPFConfGet(&desc, des.c_str(), 1, 1, nullptr) >= 0 &&
                          RouterDBLoad(tov.c_str(), &script, 1) == 0;
                TOVUPFConfFree(desc);
                TOVURouterScriptFree(script);
                if (!ok) {
                    PF_ERR("refusing %s: the model %s does not load (router.des and router.tov)", what, name.c_str());
                    return false;
                }
                ++models;
            }
        }
    }
    if (ec) {
        PF_ERR("refusing %s: cannot read its models: %s", what, ec.message().c_str());
        return false;
    }
    if (models == 0) {
        PF_ERR("refusing %s: it holds no router model", what);
        return false;
    }
    return true;
}

int DatabaseLockWaitSeconds() { return ReadSettings().lockWaitSeconds; }

}  // namespace tovu

extern "C" int TOVUPFRouterDBVersionGet(void) noexcept {
    char text[1024] = {};
    if (TLIBCFileGetKeyValue(kVersionFile, "version", text, sizeof text, 0) < 1) {
        PF_ERR("cannot get router db version");
        return -1;
    }
    return ToInt(text);
}

extern "C" int TOVUPFRouterDBUpdateEx(unsigned int nFlags) noexcept {
    if ((nFlags & ~TOVUPF_DBUPDATE_ALLOW_DOWNGRADE) != 0) {
        PF_ERR("Bad parameter");
        return -1;
    }
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int { return Update(nFlags); });
}

extern "C" int TOVUPFRouterDBUpdate(void) noexcept { return TOVUPFRouterDBUpdateEx(0); }
