// RAII holders for the platform's lists and hashes and for the library's own chains. The
// platform's calls take the address of the pointer (a list or hash may move), so the holders
// expose that address instead of hiding the pointer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <tovu/core.h>
#include <tovu/portforward.h>

namespace tovu {

template <typename T, void (*Free)(T *)>
class Holder {
public:
    Holder() = default;
    explicit Holder(T *p) : p_(p) {}
    ~Holder() { reset(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    Holder(Holder &&o) noexcept : p_(o.release()) {}
    Holder &operator=(Holder &&o) noexcept {
        if (this != &o) { reset(o.release()); }
        return *this;
    }

    T *get() const { return p_; }
    T **addr() { return &p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr) {
        if (p_ != nullptr && p_ != p) { Free(p_); }
        p_ = p;
    }

private:
    T *p_ = nullptr;
};

inline void FreeFile(FILE *f) { std::fclose(f); }
inline void FreePipe(FILE *f) { TLIBCPclose(f); }
inline void FreeChars(char *p) { std::free(p); }

using ListHolder = Holder<SzList, TLIBCSzListFree>;
using HashHolder = Holder<SzHash, TLIBCSzHashFree>;
using HashChain = Holder<HashNode, TOVUPFConfFree>;
using ScriptChain = Holder<ListNode, TOVURouterScriptFree>;
using FileHolder = Holder<FILE, FreeFile>;
using PipeHolder = Holder<FILE, FreePipe>;
using CharsHolder = Holder<char, FreeChars>;
using ContainerHolder = Holder<ParamContainer, TOVUPFFreeParamContainer>;

// An open descriptor (a socket, a file), closed with its holder.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) { close(fd); }
    }
};

// A new empty list (TLIBCSzListAlloc then TLIBCSzListRemoveAll), or null.
PSZLIST NewList(int hint);

// The value of key in a section node's table; null for no node, no table or no such key.
inline const char *Value(const HashNode *node, const char *key) {
    return node != nullptr && node->pHash != nullptr ? TLIBCSzHashGetValue(node->pHash, key) : nullptr;
}

}  // namespace tovu
