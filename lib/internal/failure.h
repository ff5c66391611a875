// What went wrong, as a code beside the words: the protocol clients and the road hand a Failure
// up instead of a bare message, so no caller ever searches a message for what happened. The codes
// are the public TOVUPF_E_* ones; the calling thread keeps the last one a public call ended with.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tovu/portforward.h>

namespace tovu {

enum class Cause : int {
    kNone = TOVUPF_E_NONE,
    kFailed = TOVUPF_E_FAILED,
    kTimedOut = TOVUPF_E_TIMEOUT,
    kUnreachable = TOVUPF_E_UNREACHABLE,
    kRefused = TOVUPF_E_REFUSED,
    kTooLarge = TOVUPF_E_TOO_LARGE,
    kInvalid = TOVUPF_E_INVALID,
    kBusy = TOVUPF_E_BUSY,
    kNotFound = TOVUPF_E_NOT_FOUND,
    kBadAnswer = TOVUPF_E_BAD_ANSWER,
    kLogin = TOVUPF_E_LOGIN,
    kNoPublicAddress = TOVUPF_E_NO_PUBLIC_ADDRESS,
    kIo = TOVUPF_E_IO,
    kNoMemory = TOVUPF_E_NO_MEMORY,
    kConflict = TOVUPF_E_CONFLICT,
    kUnsupported = TOVUPF_E_UNSUPPORTED,
    kNotConfirmed = TOVUPF_E_NOT_CONFIRMED,
    kStopped = TOVUPF_E_STOPPED,
};

constexpr int CodeOf(Cause cause) { return static_cast<int>(cause); }

struct Failure {
    Cause cause = Cause::kNone;
    std::string text;  // in words; never a password

    Failure() = default;
    Failure(Cause c, std::string t) : cause(c), text(std::move(t)) {}
    bool Failed() const { return cause != Cause::kNone; }
    // Sets both and returns false, for "return error->Fail(...)" in a function that reports by bool.
    bool Fail(Cause c, std::string t) {
        cause = c;
        text = std::move(t);
        return false;
    }
    void Clear() {
        cause = Cause::kNone;
        text.clear();
    }
};

// The calling thread's last error, as TOVUPFErrorLast hands it out. Every public call of the road
// and the protocols ends by setting it (kNone on success).
void SetLastError(Cause cause, std::string_view text);
inline void SetLastError(const Failure &f) { SetLastError(f.cause, f.text); }
inline void ClearLastError() { SetLastError(Cause::kNone, {}); }

}  // namespace tovu
