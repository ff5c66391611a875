// The one-rotor byte machine that protects router database files. It is its own inverse, so
// the same call deciphers and enciphers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <tovu/crypt_init.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "lib/internal/workfile.h"

// Filled by the platform's set-up call, which finds them by name.
unsigned char t1[256];
unsigned char t2[256];
unsigned char t3[256];
unsigned char deck[256];
unsigned char buf[13];

namespace {

constexpr std::size_t kPathSize = 4096;

// Machine state: the first rotor's position and the second rotor's turns.
struct Rotors {
    unsigned nPos = 0;
    unsigned nTurn = 0;

    unsigned char Step(unsigned char c) {
        unsigned i = (c + nPos) & 0xFFu;
        unsigned j = (t1[i] + nTurn) & 0xFFu;
        unsigned k = (t3[j] - nTurn) & 0xFFu;
        auto out = static_cast<unsigned char>((t2[k] - nPos) & 0xFFu);
        if (++nPos == 256) {
            nPos = 0;
            nTurn = (nTurn + 1) & 0xFFu;
        }
        return out;
    }
};

// The machine is its own inverse only with tables of these properties; zero tables (no usable
// key on the platform) would hand out garbage as if it were the file.
bool TablesSetUp() {
    bool seen[256] = {};
    for (unsigned v = 0; v < 256; ++v) {
        if (seen[t1[v]]) { return false; }  // t1 a permutation
        seen[t1[v]] = true;
        if (t2[t1[v]] != v) { return false; }                  // t2 its inverse
        if (t3[v] == v || t3[t3[v]] != v) { return false; }  // t3 pairs values, none with itself
    }
    return true;
}

// Runs the whole source through the machine into target. False (logged) when a read or a
// write fails; a stream with part of the content must not be handed out.
bool Transform(FILE *source, const char *path, FILE *target) {
    Rotors rotors;
    unsigned char block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, source)) > 0) {
        for (std::size_t i = 0; i < n; ++i) { block[i] = rotors.Step(block[i]); }
        if (std::fwrite(block, 1, n, target) != n) {
            PF_ERR("Failed to write date. (%s) ", std::strerror(errno));
            return false;
        }
    }
    if (std::ferror(source) != 0) {
        // A directory opens fine and fails only here.
        PF_ERR("Failed to open source file.(%s %s)", path, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

extern "C" FILE *TOVUPFFileCrypt(const char *szPath) noexcept {
    if (szPath == nullptr) { return nullptr; }
    std::string temp;
    const bool done = tovu::Guard(false, "out of memory", [&] {
        temp = tovu::TempPathFor(szPath);
        return true;
    });
    if (!done) { return nullptr; }
    FILE *source = std::fopen(szPath, "re");
    if (source == nullptr) {
        PF_ERR("Failed to open source file.(%s %s)", szPath, std::strerror(errno));
        return nullptr;
    }
    // A name cut to fit could be the source itself, which the exclusive create first removes.
    int fd = -1;
    if (temp.size() >= kPathSize) {
        errno = ENAMETOOLONG;
    } else {
        // Exclusive and without following links, so a name planted beside the source is never
        // written through.
        fd = tovu::CreateWorkFile(temp.c_str(), true, 0600);
    }
    FILE *target = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (target == nullptr) {
        int saved = errno;
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        PF_ERR("Failed to open target file.(%s) ", std::strerror(saved));
        std::fclose(source);
        return nullptr;
    }
    // The content lives on only through the stream.
    unlink(temp.c_str());

    TOVUICryptInit();
    if (!TablesSetUp()) {
        PF_ERR("file cipher tables are not set up (a permutation, its inverse and a pairing without fixed points); "
               "is the platform's cipher key missing?");
        std::fclose(source);
        std::fclose(target);
        return nullptr;
    }
    bool ok = Transform(source, szPath, target);
    std::fclose(source);

    if (std::fflush(target) != 0) {
        PF_ERR("%s(%d): fflush failed", __FILE__, __LINE__);
        ok = false;
    }
    if (fsync(fileno(target)) != 0) {
        PF_ERR("%s(%d): fsync failed", "TOVUPFFileCrypt", __LINE__);
        ok = false;
    }
    if (!ok) {
        std::fclose(target);
        return nullptr;
    }
    return target;
}
