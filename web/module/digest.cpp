// MD5 digests for the digest modules: some routers take the password or a token hashed.
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "web/module/digest.h"

namespace tovu {

int Md5Digest(const char *text, unsigned char digest[16]) {
    unsigned int length = 0;
    if (EVP_Digest(text, std::strlen(text), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
        PF_ERR("MD5 digest failed");
        return -1;
    }
    return 0;
}

}  // namespace tovu

extern "C" int Str2Md5Hex(const char *szText, char *szOut, int nSize) noexcept {
    if (szText == nullptr || szOut == nullptr) {
        PF_ERR("Param NULL");
        return -1;
    }
    if (nSize <= 32) {
        PF_ERR("Buffer too small");
        return -1;
    }
    unsigned char digest[16];
    if (tovu::Md5Digest(szText, digest) != 0) { return -1; }
    for (int i = 0; i < 16; ++i) { std::snprintf(szOut + 2 * i, 3, "%02x", digest[i]); }
    return 0;
}

extern "C" int Str2Md5Base64(const char *szText, char *szOut, int nSize) noexcept {
    if (szText == nullptr || szOut == nullptr) {
        PF_ERR("Param NULL");
        return -1;
    }
    unsigned char digest[16];
    if (tovu::Md5Digest(szText, digest) != 0) { return -1; }
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO *mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        PF_ERR("out of memory");
        return -1;
    }
    BIO *chain = BIO_push(b64, mem);
    int result = -1;
    char *encoded = nullptr;
    long length = 0;
    if (BIO_write(chain, digest, sizeof digest) != static_cast<int>(sizeof digest) || BIO_flush(chain) != 1) {
        PF_ERR("Base64 encoding failed");
    } else if ((length = BIO_get_mem_data(mem, &encoded)) <= 0 || encoded == nullptr) {
        PF_ERR("Base64 encoding failed");
    } else if (nSize < length) {
        PF_ERR("Buffer too small");
    } else {
        // The filter ends its output with a line feed; the text ends there.
        std::memcpy(szOut, encoded, static_cast<std::size_t>(length));
        szOut[length - 1] = '\0';
        result = 0;
    }
    BIO_free_all(chain);
    return result;
}
