// Enciphers and deciphers router database files with the library's file cipher, and builds an
// installable database tree from the plain sources. The cipher's tables come from the defaults
// file, so run it where /etc.defaults/tovuinfo.conf is the appliance's (tovu-sandbox gives the
// repository's).
//
//   pf-dbtool encipher|decipher IN OUT
//   pf-dbtool build SRCDIR DSTDIR   (router.des and router.tov enciphered, other files copied)
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <tovu/core.h>
#include <tovu/portforward.h>

namespace fs = std::filesystem;

namespace {

constexpr const char *kDefaultsFile = "/etc.defaults/tovuinfo.conf";

constexpr const char *kHelp =
    "usage: pf-dbtool encipher|decipher IN OUT\n"
    "       pf-dbtool build SRCDIR DSTDIR\n"
    "\n"
    "The build's tool for router database files: enciphers a plain router.des or router.tov the\n"
    "way the installed database holds them (decipher reads one back; the cipher is its own\n"
    "inverse), or builds an installable database tree from plain sources (router.des and\n"
    "router.tov enciphered, every other file copied). The cipher's key is pf_cipher_key of\n"
    "/etc.defaults/tovuinfo.conf, so run it on the appliance or inside tovu-sandbox. An\n"
    "administrator installs a model with 'pfctl db install DIR' instead.\n";

int Usage() {
    std::fputs(kHelp, stderr);
    return 2;
}

// Without the key the tables are not the appliance's and the output would be unreadable there.
bool HaveCipherKey() {
    char key[256] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "pf_cipher_key", key, sizeof key, 0) == 1 && key[0] != '\0') {
        return true;
    }
    std::fprintf(stderr, "pf-dbtool: no pf_cipher_key in %s (run it inside tovu-sandbox)\n", kDefaultsFile);
    return false;
}

// The cipher is its own inverse, so one transformation serves both directions.
bool Transform(const std::string &in, const std::string &out) {
    FILE *plain = TOVUPFFileCrypt(in.c_str());
    if (plain == nullptr) {
        std::fprintf(stderr, "pf-dbtool: cannot read %s\n", in.c_str());
        return false;
    }
    std::rewind(plain);
    std::string tmp = out + ".tmp";
    FILE *dst = std::fopen(tmp.c_str(), "wb");
    bool ok = dst != nullptr;
    char block[4096];
    size_t n;
    while (ok && (n = std::fread(block, 1, sizeof block, plain)) > 0) { ok = std::fwrite(block, 1, n, dst) == n; }
    ok = ok && !std::ferror(plain);
    if (dst != nullptr && std::fclose(dst) != 0) { ok = false; }
    std::fclose(plain);
    if (ok) { ok = std::rename(tmp.c_str(), out.c_str()) == 0; }
    if (!ok) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "pf-dbtool: cannot write %s\n", out.c_str());
        return false;
    }
    chmod(out.c_str(), 0644);
    return true;
}

bool Build(const fs::path &src, const fs::path &dst) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) { continue; }
        fs::path target = dst / fs::relative(it->path(), src);
        fs::create_directories(target.parent_path(), ec);
        if (ec) { break; }
        std::string name = it->path().filename().string();
        if (name == "router.des" || name == "router.tov") {
            if (!Transform(it->path().string(), target.string())) { return false; }
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) { break; }
        }
    }
    if (ec) {
        std::fprintf(stderr, "pf-dbtool: %s: %s\n", src.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 4) { return Usage(); }
    std::string mode = argv[1];
    if (mode != "encipher" && mode != "decipher" && mode != "build") { return Usage(); }
    if (!HaveCipherKey()) { return 1; }
    if (mode == "build") { return Build(argv[2], argv[3]) ? 0 : 1; }
    return Transform(argv[2], argv[3]) ? 0 : 1;
}
