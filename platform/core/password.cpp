// Stored passwords: AES-256-GCM under a random per-machine key in a root-only file, so a copy
// of the settings files alone reveals nothing and a tampered value is refused, not misread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/core.h>

#include "core_internal.h"

namespace {

// Encrypts a password into a printable string, a fixed prefix followed by the Base64 of nonce,
// ciphertext and tag, and turns such a string back into text. Encryption creates the machine key
// on first use, while decryption only reads it, since a newly made key could not open an older
// value. Both calls return 1 or 0 and write to the caller's buffer only after every step has
// succeeded. Processes that race to create the key are kept apart by exclusive file creation, not
// by a lock.
constexpr const char *kKeyDir = "/etc/tovu";
constexpr const char *kKeyFile = "/etc/tovu/pf_secret.key";
constexpr std::string_view kPrefix = "$AG1$";
// Authenticated together with the ciphertext but not stored. Both sides pass sizeof, which
// includes the terminating NUL, and changing a single byte here would make existing values fail to
// decrypt.
constexpr unsigned char kAad[] = "tovu stored password v1";
constexpr int kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// A short read counts as failure, so a truncated file is never used as a key. O_NOFOLLOW refuses a
// symbolic link in place of the key file.
bool ReadKey(unsigned char key[kKeyLen]) {
    int fd = open(kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) { return false; }
    ssize_t n = read(fd, key, kKeyLen);
    close(fd);
    return n == kKeyLen;
}

// An existing key file is not overwritten, even if it is unreadable or short, because values
// already stored depend on it.
bool LoadOrCreateKey(unsigned char key[kKeyLen]) {
    if (ReadKey(key)) { return true; }
    if (mkdir(kKeyDir, 0700) != 0 && errno != EEXIST) { return false; }
    unsigned char fresh[kKeyLen];
    if (RAND_bytes(fresh, kKeyLen) != 1) { return false; }
    int fd = open(kKeyFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process made it first: use theirs.
        return errno == EEXIST && ReadKey(key);
    }
    // The key must be on disk before anything is encrypted with it, or a crash could leave values
    // that no key opens. A partly written file is removed, since later calls would find it and
    // fail.
    bool ok = write(fd, fresh, kKeyLen) == kKeyLen && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(kKeyFile);
        return false;
    }
    std::memcpy(key, fresh, kKeyLen);
    OPENSSL_cleanse(fresh, sizeof fresh);
    return true;
}

std::string Base64(const unsigned char *data, int len) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize drops.
    // For 33 bytes the text is 4 * 11 = 44 characters.
    std::string out(static_cast<std::size_t>(4 * ((len + 2) / 3)) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, len);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool Unbase64(std::string_view text, std::vector<unsigned char> *out) {
    if (text.empty() || text.size() % 4 != 0) { return false; }
    out->assign(text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) { return false; }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off: "QQ==" decodes
    // to 3 bytes, of which 1 is real.
    std::size_t pad = 0;
    if (text.back() == '=') { ++pad; }
    if (text.size() >= 2 && text[text.size() - 2] == '=') { ++pad; }
    out->resize(static_cast<std::size_t>(n) - pad);
    return true;
}

}  // namespace

extern "C" {

TOVU_CORE_API int TLIBCCryptSzEncrypt(const char *szPlain, char *szBuf, int nSize) {
    if (szPlain == nullptr || szBuf == nullptr || nSize < 1) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    unsigned char key[kKeyLen];
    if (!LoadOrCreateKey(key)) {
        CORE_ERR(TLIBC_ERR_IO);
        return 0;
    }
    int plainLen = static_cast<int>(std::strlen(szPlain));
    std::vector<unsigned char> blob(static_cast<std::size_t>(kNonceLen + plainLen + kTagLen));
    // GCM must not see the same nonce twice under one key, so each call draws a new one; equal
    // passwords therefore give different strings.
    int ok = RAND_bytes(blob.data(), kNonceLen);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The order is fixed by GCM: associated data before the text, and the tag only after the final
    // step.
    ok = ok == 1 && ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, blob.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
         EVP_EncryptUpdate(ctx, blob.data() + kNonceLen, &len, reinterpret_cast<const unsigned char *>(szPlain),
                           plainLen) == 1 &&
         EVP_EncryptFinal_ex(ctx, blob.data() + kNonceLen + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, blob.data() + kNonceLen + plainLen) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        CORE_ERR(TLIBC_ERR_IO);
        return 0;
    }
    std::string stored = std::string(kPrefix) + Base64(blob.data(), static_cast<int>(blob.size()));
    // A password of 5 characters makes a blob of 12 + 5 + 16 = 33 bytes, 44 in Base64, and needs
    // 50 bytes with the prefix and the NUL.
    if (stored.size() + 1 > static_cast<std::size_t>(nSize)) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    std::memcpy(szBuf, stored.c_str(), stored.size() + 1);
    return 1;
}

TOVU_CORE_API int TLIBCCryptSzDecrypt(const char *szStored, char *szBuf, int nSize) {
    if (szStored == nullptr || szBuf == nullptr || nSize < 1) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    std::string_view stored(szStored);
    std::vector<unsigned char> blob;
    if (stored.substr(0, kPrefix.size()) != kPrefix || !Unbase64(stored.substr(kPrefix.size()), &blob) ||
        blob.size() < static_cast<std::size_t>(kNonceLen + kTagLen)) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    unsigned char key[kKeyLen];
    if (!ReadKey(key)) {
        CORE_ERR(TLIBC_ERR_IO);
        return 0;
    }
    int cipherLen = static_cast<int>(blob.size()) - kNonceLen - kTagLen;
    std::vector<unsigned char> plain(static_cast<std::size_t>(cipherLen) + 1);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    int ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, blob.data()) == 1 &&
             EVP_DecryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
             EVP_DecryptUpdate(ctx, plain.data(), &len, blob.data() + kNonceLen, cipherLen) == 1;
    total = len;
    // The decrypted bytes are unverified until this final step has checked the tag, so they stay
    // in the local buffer until then.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, blob.data() + kNonceLen + cipherLen) == 1 &&
         EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    // Text with an embedded NUL is refused, as a C string would silently end there.
    bool fits = total + 1 <= nSize && std::memchr(plain.data(), '\0', static_cast<std::size_t>(total)) == nullptr;
    if (ok && fits) {
        std::memcpy(szBuf, plain.data(), static_cast<std::size_t>(total));
        szBuf[total] = '\0';
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok || !fits) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    return 1;
}

}  // extern "C"
