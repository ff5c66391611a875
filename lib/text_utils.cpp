// Growing text buffers, substring replacement, port counting, request-line splitting and call
// parameter parsing.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "lib/internal/text.h"

namespace {

// Builds and takes apart the plain C strings of requests and scripts, in buffers the caller owns.
// The two append functions share one helper that allocates or grows a heap buffer and returns its
// new capacity, which the caller must pass back on the next call, while 0 means no memory and -1
// bad input. The other functions allocate nothing for their results: they write into fixed buffers
// whose sizes are passed in, or just return a number. No state is kept between calls.
constexpr long long kGrowStep = 512;

// Smallest multiple of 512 that holds need bytes.
long long RoundUpToStep(long long need) { return (need + kGrowStep - 1) / kGrowStep * kGrowStep; }

// Appends the pieces to the growing buffer in one step, so that a failure leaves it unchanged.
// Results as TOVUPFAppendString; the caller has checked the arguments.
int AppendPieces(char **buffer, int capacity, std::string_view a, std::string_view b = {}) {
    const long long add = static_cast<long long>(a.size()) + static_cast<long long>(b.size());
    // With no buffer yet, the capacity is the text plus terminator rounded up, so 3 bytes of text
    // give 512. A capacity of zero or less also starts afresh, whatever the pointer holds, and the
    // old pointer is overwritten without being freed.
    if (*buffer == nullptr || capacity <= 0) {
        long long size = RoundUpToStep(add + 1);
        if (size > INT_MAX) {
            PF_ERR("malloc failed");
            return 0;
        }
        char *fresh = static_cast<char *>(std::calloc(static_cast<std::size_t>(size), 1));
        if (fresh == nullptr) {
            PF_ERR("malloc failed");
            return 0;
        }
        std::memcpy(fresh, a.data(), a.size());
        if (!b.empty()) { std::memcpy(fresh + a.size(), b.data(), b.size()); }
        *buffer = fresh;
        return static_cast<int>(size);
    }

    // The capacity is all we know of the allocation: never look past it for the terminator.
    const std::size_t used = strnlen(*buffer, static_cast<std::size_t>(capacity));
    // No terminator within the capacity means the end of the text is unknown, so nothing is
    // written.
    if (used == static_cast<std::size_t>(capacity)) {
        PF_ERR("Bad parameter");
        return -1;
    }
    const long long need = static_cast<long long>(used) + add + 1;
    int result = capacity;
    if (need > capacity) {
        // The growth is part of the interface: callers keep the capacity this returns and pass
        // it back, so it grows by whole steps of 512 and is then aligned, nothing else. The
        // library's own long texts are built in std::string instead.
        long long grown = static_cast<long long>(capacity) + RoundUpToStep(need - capacity);
        // With capacity 512, 500 bytes used and 20 to add, need is 521: the step gives 1024 and
        // this line makes it 1028.
        grown = grown / 4 * 4 + 4;
        if (grown > INT_MAX) {
            PF_ERR("malloc failed");
            return 0;
        }
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // valid, and the caller still owns it.
        char *bigger = static_cast<char *>(std::realloc(*buffer, static_cast<std::size_t>(grown)));
        if (bigger == nullptr) {
            PF_ERR("malloc failed");
            return 0;
        }
        std::memset(bigger + used, 0, static_cast<std::size_t>(grown) - used);
        *buffer = bigger;
        result = static_cast<int>(grown);
    }
    std::memcpy(*buffer + used, a.data(), a.size());
    if (!b.empty()) { std::memcpy(*buffer + used + a.size(), b.data(), b.size()); }
    (*buffer)[used + static_cast<std::size_t>(add)] = '\0';
    return result;
}

}  // namespace

// The result is strictly above n, even when n is already a multiple of 4: 3 gives 4, 4 gives 8 and
// 5 gives 8.
extern "C" int TOVUPFCountAlignmentSize(int n) noexcept {
    if (n < 1) { return 0; }
    // No multiple of 4 above n fits in an int: report a size no allocation can meet.
    if (n > INT_MAX - 4) { return -1; }
    return n / 4 * 4 + 4;
}

extern "C" int TOVUPFAppendString(char **ppBuf, int nCapacity, const char *szText) noexcept {
    if (ppBuf == nullptr || szText == nullptr || szText[0] == '\0') {
        PF_ERR("Bad parameter");
        return -1;
    }
    return AppendPieces(ppBuf, nCapacity, szText);
}

extern "C" int TOVUPFCGIAppendParam(int nPosition, char **ppBuf, int nCapacity, const char *szParam) noexcept {
    if (ppBuf == nullptr || szParam == nullptr || szParam[0] == '\0') {
        PF_ERR("BAD parameter");
        return -1;
    }
    // Separator and parameter go in as one append, so a failure cannot leave a lone "&" at the end
    // of the buffer.
    if (nPosition > 0) { return AppendPieces(ppBuf, nCapacity, "&", szParam); }
    return AppendPieces(ppBuf, nCapacity, szParam);
}

// Appends to the text already in szDest, which must therefore be terminated before the first call.
// An empty source or pattern returns 0 and adds nothing, not even the source. A null replacement
// deletes the pattern. On -1 the pieces that did fit stay in szDest.
extern "C" int TOVUPFReplaceString(const char *szSource, char *szDest, int nSize, const char *szPattern,
                                   const char *szReplace) noexcept {
    if (szDest == nullptr || nSize < 1) {
        PF_ERR("Bad parameter");
        return -1;
    }
    if (szSource == nullptr || szSource[0] == '\0' || szPattern == nullptr || szPattern[0] == '\0') { return 0; }

    // One byte is held back for the terminator. A szDest without one counts as full, so the first
    // non-empty piece fails.
    const std::size_t limit = static_cast<std::size_t>(nSize) - 1;
    std::size_t length = strnlen(szDest, limit);
    auto append = [&](std::string_view piece) {
        if (piece.empty()) { return true; }
        if (length + piece.size() > limit) {
            PF_ERR("Not enought buffer");
            return false;
        }
        std::memcpy(szDest + length, piece.data(), piece.size());
        length += piece.size();
        szDest[length] = '\0';
        return true;
    };

    const std::string_view source(szSource);
    const std::string_view pattern(szPattern);
    const std::string_view replacement(szReplace != nullptr ? szReplace : "");
    std::size_t pos = 0;
    // Only the source is searched, left to right and past each hit, so inserted text is never
    // matched again: "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t hit = source.find(pattern); hit != std::string_view::npos; hit = source.find(pattern, pos)) {
        if (!append(source.substr(pos, hit - pos)) || !append(replacement)) { return -1; }
        pos = hit + pattern.size();
    }
    return append(source.substr(pos)) ? 0 : -1;
}

extern "C" int TOVUPFCountPortNum(const char *szPorts) noexcept {
    if (szPorts == nullptr || szPorts[0] == '\0') { return 0; }
    long long total = 0;
    tovu::ForEachCommaItem(szPorts, [&](std::string_view item) {
        int first = 0;
        int second = 0;
        // A pair counts both of its ends, so 100 and 102 add 3. A reversed pair, like an item that
        // is not a pair, counts as one.
        if (tovu::ScanIntPair(item, &first, &second) == 2 && second >= first) {
            total += static_cast<long long>(second) - first + 1;
        } else {
            ++total;
        }
        return true;
    });
    // The sum is kept in 64 bits because a few wide ranges can exceed an int; the result then
    // stays at INT_MAX.
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

extern "C" int TOVUPFCGISplitUrlAndParam(const char *szLine, char *szAddress, int nAddressSize, char *szQuery,
                                         int nQuerySize) noexcept {
    if (szLine == nullptr || szAddress == nullptr || szQuery == nullptr || nAddressSize < 1 || nQuerySize < 1) {
        return -1;
    }
    const std::string_view line(szLine);
    // The last "?" divides the line, so "/a?b?c=1" gives "/a?b" and "c=1".
    const std::size_t mark = line.rfind('?');
    std::memset(szAddress, 0, static_cast<std::size_t>(nAddressSize));
    if (mark == std::string_view::npos) {
        tovu::CopyFixed(szAddress, static_cast<std::size_t>(nAddressSize), line);
        return 0;
    }
    tovu::CopyFixed(szAddress, static_cast<std::size_t>(nAddressSize), line.substr(0, mark));
    // Without a "?", or with nothing after it, szQuery keeps its earlier contents, so a caller
    // that reuses the buffer must clear it first.
    if (mark + 1 < line.size()) {
        std::memset(szQuery, 0, static_cast<std::size_t>(nQuerySize));
        tovu::CopyFixed(szQuery, static_cast<std::size_t>(nQuerySize), line.substr(mark + 1));
    }
    return 0;
}

extern "C" int TOVUPFGetFunctionParam(const char *szText, char (*pszSlots)[1024], int nMax) noexcept {
    if (szText == nullptr || pszSlots == nullptr || nMax < 1) {
        PF_ERR("Bad parameter");
        return -1;
    }
    const std::string_view text(szText);
    const std::size_t open = text.find('(');
    // Pairing the first "(" with the last ")" keeps inner brackets in the text: "f(a(1),b)" yields
    // "a(1),b".
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open + 1 >= text.size() ||
        close < open) {
        PF_ERR("error sytax");
        return -1;
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (inner.size() > 4095) { inner = inner.substr(0, 4095); }

    int stored = 0;
    tovu::ForEachCommaItem(inner, [&](std::string_view piece) {
        tovu::CopyFixed(pszSlots[stored], sizeof pszSlots[stored], piece);
        // Returning false once nMax slots are filled keeps the next piece from being written past
        // the array; surplus parameters are dropped without an error.
        return ++stored < nMax;
    });
    return stored;
}
