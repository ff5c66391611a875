// Router database update from the download server: compare versions, fetch, verify and unpack
// the archive, refresh the SDK level and record the new version last.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"
#include "lib/internal/workfile.h"

namespace {

constexpr const char *kVersionFile = tovu::paths::kDbVersion;
constexpr const char *kDbDir = tovu::paths::kDbDir;
constexpr const char *kEtcDir = tovu::paths::kConfDir;
constexpr const char *kSdkFile = tovu::paths::kSdkVersion;
constexpr const char *kDefaultsFile = tovu::paths::kDefaults;
constexpr const char *kTmpVersion = tovu::paths::kTmpDbVersion;
constexpr const char *kTmpArchive = tovu::paths::kTmpArchive;
constexpr const char *kTmpSignature = tovu::paths::kTmpSignature;
constexpr int kSdkLevel = 12;  // "012"
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// Far above the Base64 text of a signature; a bigger file is not one.
constexpr off_t kMaxSignatureFile = 4096;

// A machine that never had a database has neither directory yet; the first update makes them
// (with the mode the library gives every directory it creates) instead of failing in tar or wget.
bool EnsureDir(const char *dir) {
    struct stat st {};
    if (stat(dir, &st) == 0) { return true; }
    // EEXIST counts as success because another process may make the directory between the stat and
    // this call. Only the last path component is created, so the parent must already exist.
    if (mkdir(dir, 0644) != 0 && errno != EEXIST) {
        PF_ERR("Failed to mkdir %s, errno=%m", dir);
        return false;
    }
    return true;
}

// Text without a leading number gives 0, so callers that test for a value below 1 reject
// unreadable and non-positive versions alike.
int ToInt(const char *text) {
    int value = 0;
    return tovu::ParseLeadingInt(text, &value) ? value : 0;
}

std::string Join(const char *dir, const char *file) {
    char buffer[kPathSize];
    tovu::FormatFixed(buffer, sizeof buffer, "%s/%s", dir, file);
    return buffer;
}

// wget writes by name; the name must already be a fresh file of ours, not someone's symlink.
int Fetch(const char *file, const char *target, bool workFile) {
    if (workFile && tovu::PrepareWorkFile(target) != 0) { return -1; }
    std::string url = Join(GetRouterDBPath(), file);
    char *argv[] = {const_cast<char *>(tovu::paths::kWget), url.data(), const_cast<char *>("-O"),
                    const_cast<char *>(target), nullptr};
    return TLIBCExecv(tovu::paths::kWget, argv, 1) == 0 ? 0 : -1;
}

// The work files never outlive the update, however it ends.
struct WorkFiles {
    WorkFiles() = default;
    WorkFiles(const WorkFiles &) = delete;
    WorkFiles &operator=(const WorkFiles &) = delete;
    ~WorkFiles() {
        unlink(kTmpArchive);
        unlink(kTmpSignature);
        unlink(kTmpVersion);
    }
};

// Strict Base64 (blanks and line breaks ignored) that must decode to exactly want bytes.
bool DecodeBase64(std::string_view text, unsigned char *out, std::size_t want) {
    std::string clean;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) { clean += c; }
    }
    if (clean.empty() || clean.size() % 4 != 0) { return false; }
    // Four characters decode to at most three bytes, with three more as slack. A 64-byte signature
    // is 88 characters, which gives a buffer of 69 bytes.
    std::vector<unsigned char> decoded(clean.size() / 4 * 3 + 3);
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) { return false; }
    EVP_DecodeInit(ctx);
    int n = 0;
    int tail = 0;
    // EVP_DecodeUpdate returns 0, not an error, when the input ends in padding, hence the test for
    // >= 0. Only -1 means bad input.
    bool ok = EVP_DecodeUpdate(ctx, decoded.data(), &n, reinterpret_cast<const unsigned char *>(clean.data()),
                               static_cast<int>(clean.size())) >= 0 &&
              EVP_DecodeFinal(ctx, decoded.data() + n, &tail) == 1;
    EVP_ENCODE_CTX_free(ctx);
    // The exact length matters because callers pass fixed arrays: the copy below fills all of out,
    // and out stays untouched on every failure.
    if (!ok || static_cast<std::size_t>(n + tail) != want) { return false; }
    std::memcpy(out, decoded.data(), want);
    return true;
}

// Returns false when the key is missing, empty or not Base64 of exactly 32 bytes. FetchAndVerify
// then refuses the archive, so without a configured key no update can be installed.
bool ReadPublicKey(unsigned char (&key)[kKeySize]) {
    char text[1024] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "routerdb_sign_pubkey", text, sizeof text, 0) < 1 || text[0] == '\0') {
        return false;
    }
    return DecodeBase64(text, key, kKeySize);
}

// Contents of a regular file, opened without following a link; false when it is anything else
// or larger than limit.
bool ReadSmallFile(const char *path, off_t limit, std::string *out) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) { return false; }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        ok = read(fd, out->data(), out->size()) == static_cast<ssize_t>(out->size());
    }
    close(fd);
    return ok;
}

// The publisher may give the signature as its 64 raw bytes or as their Base64 text.
bool ReadSignature(unsigned char (&sig)[kSignatureSize]) {
    std::string text;
    if (!ReadSmallFile(kTmpSignature, kMaxSignatureFile, &text)) { return false; }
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
    // No digest is named because Ed25519 does its own hashing; OpenSSL expects a null digest here
    // and the whole message in one EVP_DigestVerify call. Only a result of 1 is a match, as errors
    // may be negative.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig, kSignatureSize, data, size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// Ed25519 has no streaming form, so the archive is mapped whole. tar later reads the same file
// by name: it lies in sticky /tmp, owned by us, so nobody else can swap it in between.
bool VerifyArchive(const unsigned char (&key)[kKeySize], const unsigned char (&sig)[kSignatureSize]) {
    int fd = open(kTmpArchive, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

// Nothing of an archive is unpacked unless the publisher's key vouches for it.
bool FetchAndVerify() {
    unsigned char key[kKeySize];
    if (!ReadPublicKey(key)) {
        PF_ERR("no valid routerdb_sign_pubkey in %s, archive not trusted", kDefaultsFile);
        return false;
    }
    if (Fetch("routerdb2.tgz.sig", kTmpSignature, true) != 0) {
        PF_ERR("cannot fetch the signature of routerdb2.tgz");
        return false;
    }
    unsigned char sig[kSignatureSize];
    if (!ReadSignature(sig)) {
        PF_ERR("malformed signature of routerdb2.tgz");
        return false;
    }
    if (!VerifyArchive(key, sig)) {
        PF_ERR("bad signature of routerdb2.tgz");
        return false;
    }
    return true;
}

int Run(const char *program, std::initializer_list<const char *> args) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const char *a : args) { argv.push_back(const_cast<char *>(a)); }
    argv.push_back(nullptr);
    return TLIBCExecv(program, argv.data(), 1);
}

// The version file is created 0600 for wget; once installed, callers of any user read it.
void MakeReadable(const char *path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) { return; }
    (void)fchmod(fd, 0644);
    close(fd);
}

int Update() {
    int installed = TOVUPFRouterDBVersionGet();
    WorkFiles cleanup;

    if (Fetch("routerdb_version", kTmpVersion, true) != 0) {
        PF_ERR("cannot contact server");
        return -1;
    }
    char text[kPathSize] = {};
    if (TLIBCFileGetKeyValue(kTmpVersion, "version", text, sizeof text, 0) < 1) {
        PF_ERR("cannot get new router db version");
        return -1;
    }
    int offered = ToInt(text);
    if (offered < 1) {
        PF_ERR("cannot get server version");
        return -1;
    }
    if (installed >= 1 && installed >= offered) { return 0; }
    PF_ERR("starting update router DB version from %d to %d", installed, offered);

    if (Fetch("routerdb2.tgz", kTmpArchive, true) != 0) {
        PF_ERR("update upnp router info(1) failed");
        return -1;
    }
    if (!FetchAndVerify() || !EnsureDir(kDbDir) ||
        Run(tovu::paths::kTar, {tovu::paths::kTar, "-zxvf", kTmpArchive, "-C", kDbDir}) != 0) {
        PF_ERR("update upnp router info(2) failed");
        return -1;
    }
    if (!EnsureDir(kEtcDir) || Fetch("routersdk_version", kSdkFile, false) != 0) {
        PF_ERR("update upnp router info(3) failed");
        return -1;
    }
    char sdk[8] = {};
    int rc = TLIBCFileGetKeyValue(kSdkFile, "version", sdk, sizeof sdk, 0);
    if (rc < 0) {
        PF_ERR("can not read router sdk version");
    } else if (rc > 0 && ToInt(sdk) == kSdkLevel) {
        std::string target = Join(kEtcDir, "router_upnp.db");
        if (Fetch("router_upnp.db", target.c_str(), false) != 0) {
            PF_ERR("udate upnp router info(4) failed");
            return -1;
        }
    }

    MakeReadable(kTmpVersion);
    int status = Run(tovu::paths::kMv, {tovu::paths::kMv, kTmpVersion, kVersionFile});
    if (status != 0) {
        PF_ERR("FAILED, mv from %s to %s, err=%d", kTmpVersion, kVersionFile, status);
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

// Returns -1 when the file or its version key cannot be read, and 0 when the value does not start
// with a number. Callers should treat anything below 1 as no usable version.
extern "C" int TOVUPFRouterDBVersionGet(void) noexcept {
    char text[1024] = {};
    if (TLIBCFileGetKeyValue(kVersionFile, "version", text, sizeof text, 0) < 1) {
        PF_ERR("cannot get router db version");
        return -1;
    }
    return ToInt(text);
}

extern "C" int TOVUPFRouterDBUpdate(void) noexcept {
    return tovu::Guard<int>(-1, "out of memory", [&]() -> int {
        return Update();
    });
}
