// Prints the stored form of a router password for the "pass" key of the gateway settings. The
// password is read from standard input, never from the command line, where other users of the
// machine could see it.
#include <cstdio>
#include <cstring>

#include <tovu/core.h>

namespace {

constexpr const char *kHelp =
    "usage: pf-storepass < PASSWORD-FILE\n"
    "\n"
    "Prints the stored (encrypted) form of the router password read from the first line of\n"
    "standard input, for the \"pass\" key of /etc/portforward/router.conf. Scripts that write the\n"
    "settings themselves use it; an administrator sets the password with 'pfctl router set\n"
    "ROUTER-IP --password' instead. The key is the machine's /etc/tovu/pf_secret.key, made at the\n"
    "first use.\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 1) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    char plain[1024] = {};
    if (std::fgets(plain, sizeof plain, stdin) == nullptr) {
        std::fprintf(stderr, "pf-storepass: no password on standard input\n");
        return 1;
    }
    plain[std::strcspn(plain, "\r\n")] = '\0';
    char stored[4096] = {};
    int ok = TLIBCCryptSzEncrypt(plain, stored, sizeof stored);
    std::memset(plain, 0, sizeof plain);
    if (ok == 0) {
        std::fprintf(stderr, "pf-storepass: cannot encrypt the password\n");
        return 1;
    }
    std::printf("%s\n", stored);
    return 0;
}
