// Rotor tables of the file cipher, derived from a key that is a setting of the appliance, not a
// literal of the code: the same key always yields the same tables, so every file enciphered
// under it comes out readable.
#include <dlfcn.h>
#include <syslog.h>

#include <openssl/evp.h>

#include <cstring>
#include <algorithm>
#include <string>
#include <utility>

#include <tovu/core.h>
#include <tovu/crypt_init.h>

namespace {

constexpr const char *kDefaults = "/etc.defaults/tovuinfo.conf";
constexpr const char *kKeyName = "pf_cipher_key";

// Deterministic byte stream: SHA-256 of (key, counter) blocks.
class Stream {
public:
    explicit Stream(std::string key) : key_(std::move(key)) {}
    unsigned Next() {
        if (pos_ == sizeof block_) { Refill(); }
        return block_[pos_++];
    }
    // Uniform value below bound, without modulo bias.
    unsigned Below(unsigned bound) {
        unsigned limit = 65536u - 65536u % bound;
        while (true) {
            unsigned v = (Next() << 8) | Next();
            if (v < limit) { return v % bound; }
        }
    }

private:
    void Refill() {
        std::string input = key_;
        input.append(reinterpret_cast<const char *>(&counter_), sizeof counter_);
        ++counter_;
        unsigned int n = 0;
        EVP_Digest(input.data(), input.size(), block_, &n, EVP_sha256(), nullptr);
        pos_ = 0;
    }
    std::string key_;
    unsigned long long counter_ = 0;
    unsigned char block_[32] {};
    std::size_t pos_ = sizeof block_;
};

}  // namespace

extern "C" TOVU_CRYPT_API void TOVUICryptInit(void) {
    auto *t1 = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "t1"));
    auto *t2 = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "t2"));
    auto *t3 = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "t3"));
    auto *deck = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "deck"));
    if (t1 == nullptr || t2 == nullptr || t3 == nullptr || deck == nullptr) {
        syslog(LOG_ERR, "%s:%d rotor tables not found", __FILE__, __LINE__);
        return;
    }
    char key[1024] = {0};
    if (TLIBCFileGetKeyValue(kDefaults, kKeyName, key, sizeof key, 0) < 1 || key[0] == '\0') {
        syslog(LOG_ERR, "%s:%d no %s in %s", __FILE__, __LINE__, kKeyName, kDefaults);
        return;
    }
    Stream stream{std::string("tovu rotor v1:") + key};
    for (int i = 0; i < 256; ++i) { t1[i] = static_cast<unsigned char>(i); }
    for (int i = 255; i > 0; --i) {
        unsigned j = stream.Below(static_cast<unsigned>(i) + 1);
        std::swap(t1[i], t1[j]);
    }
    for (int i = 0; i < 256; ++i) { t2[t1[i]] = static_cast<unsigned char>(i); }
    // The reflector pairs a shuffled deck two by two: its own inverse, with no fixed point.
    for (int i = 0; i < 256; ++i) { deck[i] = static_cast<unsigned char>(i); }
    for (int i = 255; i > 0; --i) {
        unsigned j = stream.Below(static_cast<unsigned>(i) + 1);
        std::swap(deck[i], deck[j]);
    }
    for (int i = 0; i < 256; i += 2) {
        t3[deck[i]] = deck[i + 1];
        t3[deck[i + 1]] = deck[i];
    }
    std::memset(key, 0, sizeof key);
}
