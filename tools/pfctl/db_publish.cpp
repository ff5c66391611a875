// pfctl db publish: a folder becomes the signed archive, its signature and the offered version
// that a download server publishes for the appliances' updates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/internal/child_process.h"
#include "lib/internal/clock.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "routerdb/db_limits.h"
#include "pfctl.h"

namespace pfctl {

namespace {

namespace fs = std::filesystem;

// What a release folder may hold next to the model tree; the version comes from --version.
const char *const kExtras[] = {"routersdk_version", "router_upnp.db"};

// Packing a local folder takes seconds; a tar that hangs (a folder on a stalled network mount)
// is stopped well before anyone would give up on it.
constexpr long kPackSeconds = 600;

// Appends to what *out already holds, so callers pass an empty string. fread returns 0 both at the
// end of the file and on a read error; only ferror tells them apart, so a half-read file comes
// back as false. On false, *out may hold the part read so far.
bool ReadAll(const std::string &path, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) { return false; }
    char block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) { out->append(block, n); }
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The checks the appliance makes, made here first, so that a publisher learns of a bad release
// before any appliance refuses it.
bool CheckRelease(const fs::path &dir, std::string *why) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a routerdb that is a link to a folder is refused
    // here too.
    if (!fs::is_directory(fs::symlink_status(dir / "routerdb", ec))) {
        *why = (dir / "routerdb").string() + " is not a folder";
        return false;
    }
    // Only the top level is held to the list of names. A routerdb_version lying here is refused as
    // well, since CmdDbPublish writes that file itself from --version.
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        bool known = name == "routerdb";
        for (const char *extra : kExtras) { known = known || name == extra; }
        if (!known) {
            *why = e.path().string() + ": a release holds only routerdb/, routersdk_version and router_upnp.db "
                                       "(the version comes from --version)";
            return false;
        }
        if (name != "routerdb" && !fs::is_regular_file(fs::symlink_status(e.path(), ec))) {
            *why = e.path().string() + " is not a plain file";
            return false;
        }
    }
    // router_upnp.db may be absent; of the two extras only this one is required.
    if (!fs::exists(dir / "routersdk_version", ec)) {
        *why = (dir / "routersdk_version").string() + " is missing: appliances refuse a release without it";
        return false;
    }
    // The walk doesn't descend into linked folders, and symlink_status reports a link as a link,
    // so links, sockets and devices all end it. A failed increment sets ec and stops the loop,
    // which is why ec is looked at again afterwards.
    for (auto it = fs::recursive_directory_iterator(dir / "routerdb", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::file_status st = it->symlink_status();
        if (!fs::is_directory(st) && !fs::is_regular_file(st)) {
            *why = it->path().string() + ": only plain files and folders are published";
            return false;
        }
    }
    if (ec) {
        *why = "cannot read " + dir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// What an appliance with default settings counts of the release: every tar member (folders
// too) and the bytes of the files. A release beyond a default would be refused by every such
// appliance, so it is not published.
bool WithinDefaults(const fs::path &release, std::string *why) {
    // The walk below yields what is inside release but not release itself, hence the start at 1.
    // One model version with two files gives 9: release, routerdb, the brand, model and version
    // folders, the two files, routersdk_version and routerdb_version.
    std::uint64_t entries = 1;  // release/ itself
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(release, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ++entries;
        if (it->is_regular_file(ec)) { bytes += it->file_size(ec); }
    }
    // Both totals go through the same test, each paired with its own limit. A total equal to the
    // limit still passes.
    for (const auto &[count, limit] : {std::pair{entries, tovu::kDbMaxFiles}, std::pair{bytes, tovu::kDbMaxUnpacked}}) {
        if (count > limit.value) {
            *why = "the release holds " + std::to_string(count) + " " + limit.what + "; an appliance with default settings takes at most " +
                   std::to_string(limit.value) + " (" + limit.key + ") and would refuse it";
            return false;
        }
    }
    return true;
}

// Signs data with the PEM key at keyPath. *signature receives the raw 64 bytes, not text, and
// *publicBase64 the public half taken from the same key, so the two belong together. Both stay
// untouched on failure, when *why says what went wrong.
bool Sign(const std::string &keyPath, const std::string &data, std::string *signature, std::string *publicBase64,
          std::string *why) {
    FILE *f = std::fopen(keyPath.c_str(), "r");
    if (f == nullptr) {
        *why = "cannot read " + keyPath + ": " + std::strerror(errno);
        return false;
    }
    // With no callback given, OpenSSL asks on the terminal for the passphrase of an encrypted key.
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        // EVP_PKEY_free takes null, so this one branch serves both an unreadable key and a key of
        // another type.
        EVP_PKEY_free(key);
        *why = keyPath + " is not an Ed25519 private key in PEM form";
        return false;
    }
    // Ed25519 fixes both sizes: 64 bytes of signature, 32 of public key. The lengths go in as
    // buffer sizes and come back as bytes written.
    unsigned char sig[64];
    std::size_t sigLen = sizeof sig;
    unsigned char pub[32];
    std::size_t pubLen = sizeof pub;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing. It also signs in one call
    // only, so the whole archive has to be in memory. The chain stops at the first failure, and
    // both objects are freed on either outcome.
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1 &&
              EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 && pubLen == sizeof pub;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        *why = "signing failed";
        return false;
    }
    signature->assign(reinterpret_cast<char *>(sig), sigLen);
    char text[64] = {};
    // 32 bytes become 44 base64 characters and a closing zero, which fits in the 64.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), pub, static_cast<int>(pubLen));
    *publicBase64 = text;
    return true;
}

}  // namespace

// Arguments and both folders are checked before the work folder is made, and the output folder is
// first written to once the archive is packed, measured and signed. A refusal before that leaves
// an earlier release there as it was.
int CmdDbPublish(const Args &args) {
    if (args.operands.size() != 1) { return UsageError("db publish", "needs one DIR"); }
    const std::string *key = args.Value("--key");
    const std::string *versionText = args.Value("--version");
    if (key == nullptr || versionText == nullptr) { return UsageError("db publish", "needs --key KEY.pem and --version N"); }
    char *end = nullptr;
    long version = std::strtol(versionText->c_str(), &end, 10);
    // *end catches trailing characters, as in "12x", and the range test catches zero and negative
    // numbers. The number is printed afresh later, so "007" is published as version=7.
    if (versionText->empty() || *end != '\0' || version < 1 || version > 2147483647) {
        return UsageError("db publish", "--version takes a whole number above 0");
    }
    const std::string *outArg = args.Value("-o");
    const fs::path out = outArg != nullptr ? fs::path(*outArg) : fs::path(".");
    const fs::path dir = args.operands[0];

    std::string why;
    if (!CheckRelease(dir, &why)) { return Error("%s", why.c_str()); }
    std::error_code ec;
    if (!fs::is_directory(out, ec)) { return Error("%s is not a folder", out.c_str()); }

    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char templ[] = "/tmp/pfctl-publish.XXXXXX";
    if (mkdtemp(templ) == nullptr) { return Error("cannot make a work folder: %s", std::strerror(errno)); }
    const fs::path work = templ;
    // Removes the work folder on every return from here on. The error_code form of remove_all is
    // used because an exception must not leave a destructor.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{work};

    // The archive holds one folder, release/, and the version file inside it is what the
    // signature vouches for.
    const fs::path release = work / "release";
    fs::create_directory(release, ec);
    fs::copy(dir / "routerdb", release / "routerdb", fs::copy_options::recursive, ec);
    // Testing ec first keeps an error from the routerdb copy from being overwritten by a later
    // copy that succeeds.
    for (const char *extra : kExtras) {
        if (!ec && fs::exists(dir / extra)) { fs::copy_file(dir / extra, release / extra, ec); }
    }
    if (ec) { return Error("cannot copy %s: %s", dir.c_str(), ec.message().c_str()); }
    if (!tovu::ReplaceFile(release / "routerdb_version", "version=" + std::to_string(version) + "\n", 0644)) {
        return Error("cannot write the version file");
    }
    // Measured after the version file is written, so that file counts towards the limits too.
    if (!WithinDefaults(release, &why)) { return Error("%s; nothing was published", why.c_str()); }
    const std::string archive = (work / "routerdb2.tgz").string();
    tovu::ChildOptions pack;
    // The deadline is a point on the NowMs clock, not a duration: now plus 600,000 ms.
    pack.deadlineMs = tovu::NowMs() + kPackSeconds * 1000;
    pack.captureError = true;
    // Members are stored under release/ because tar changes into the work folder first. Owner and
    // group are stored as 0, whoever publishes. The mode change drops setuid, setgid and sticky
    // bits and leaves execute bits alone: 0775 becomes 0755, 0600 becomes 0644.
    const tovu::ChildOutcome packed =
        tovu::RunChild({tovu::paths::kTar, "--create", "--gzip", "--file", archive, "--format=gnu", "--sort=name",
                        "--owner=0", "--group=0", "--numeric-owner", "--mode=a-st,go-w,u+rw,go+r", "-C",
                        work.string(), "release"},
                       pack);
    if (!packed.Ok()) {
        std::string said = packed.errorText;
        // Trailing line ends go first; otherwise rfind would hit the last one and erase the whole
        // text. Then only the last line is kept: "a\nb\n" becomes "b". A timeout or failed start
        // replaces it with its own wording.
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) { said.pop_back(); }
        if (std::size_t nl = said.rfind('\n'); nl != std::string::npos) { said.erase(0, nl + 1); }
        if (packed.end == tovu::ChildEnd::kTimedOut) { said = "it took longer than " + std::to_string(kPackSeconds) + " s"; }
        if (packed.end == tovu::ChildEnd::kSpawnFailed) { said = std::string("cannot start it: ") + std::strerror(packed.error); }
        return Error("tar could not pack %s%s%s", dir.c_str(), said.empty() ? "" : ": ", said.c_str());
    }
    std::string data;
    std::string signature;
    std::string publicBase64;
    if (!ReadAll(archive, &data)) { return Error("cannot read the packed archive"); }
    // This limit is on the compressed archive, so it can be tested only after packing, apart from
    // the unpacked totals above.
    if (data.size() > tovu::kDbMaxArchive.value) {
        return Error("routerdb2.tgz is %zu %s; an appliance with default settings takes at most %llu (%s) and would refuse "
                     "it; nothing was published",
                     data.size(), tovu::kDbMaxArchive.what, static_cast<unsigned long long>(tovu::kDbMaxArchive.value),
                     tovu::kDbMaxArchive.key);
    }
    // The signature covers the very bytes in data that are written out below, so the archive isn't
    // read again in between.
    if (!Sign(*key, data, &signature, &publicBase64, &why)) { return Error("%s", why.c_str()); }

    // The offered version goes last: an appliance that sees it finds the archive and signature.
    struct Output {
        const char *name;
        const std::string *content;
    };
    // The same text as the version file inside the archive; both come from the one parsed number.
    const std::string offered = "version=" + std::to_string(version) + "\n";
    // A failed write returns at once, so the offered version is not replaced unless the archive
    // and signature were both written.
    for (const Output &o : {Output{"routerdb2.tgz", &data}, Output{"routerdb2.tgz.sig", &signature},
                            Output{"routerdb_version", &offered}}) {
        const std::string target = (out / o.name).string();
        if (!tovu::ReplaceFile(target, *o.content, 0644)) {
            return Error("cannot write %s: %s", target.c_str(), std::strerror(errno));
        }
    }
    std::printf("published version %ld in %s: routerdb2.tgz, routerdb2.tgz.sig, routerdb_version\n", version,
                out.c_str());
    std::printf("appliances verify it with routerdb_sign_pubkey=%s\n", publicBase64.c_str());
    return 0;
}

}  // namespace pfctl
