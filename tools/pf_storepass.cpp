// Prints the stored form of a router password for the "pass" key of the gateway settings. The
// password is read from standard input, never from the command line, where other users of the
// machine could see it.
#include <cstdio>
#include <cstring>

#include <tovu/core.h>

int main(int argc, char **) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: pf-storepass < password\n");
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
