// The calling thread's last error of the road's and the protocols' calls (a code and its words,
// kept apart), and the codes in words.
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"

namespace tovu {

namespace {

struct LastError {
    std::string message;
    TOVUPFError record{sizeof(TOVUPFError), TOVUPF_E_NONE, ""};
};

LastError &Last() {
    thread_local LastError last;
    return last;
}

}  // namespace

void SetLastError(Cause cause, std::string_view text) {
    LastError &last = Last();
    last.record.nCode = CodeOf(cause);
    try {
        last.message.assign(text);
    } catch (...) {
        // The code still tells what happened when its words do not fit in memory.
        last.message.clear();
    }
    last.record.szMessage = last.message.c_str();
}

}  // namespace tovu

extern "C" TOVUPF_API const TOVUPFError *TOVUPFErrorLast(void) noexcept {
    tovu::LastError &last = tovu::Last();
    last.record.szMessage = last.message.c_str();
    return &last.record;
}

extern "C" TOVUPF_API const char *TOVUPFErrorText(int nCode) noexcept {
    switch (nCode) {
    case TOVUPF_E_NONE: return "no error";
    case TOVUPF_E_FAILED: return "failed";
    case TOVUPF_E_TIMEOUT: return "timed out";
    case TOVUPF_E_UNREACHABLE: return "unreachable";
    case TOVUPF_E_REFUSED: return "refused";
    case TOVUPF_E_TOO_LARGE: return "too large";
    case TOVUPF_E_INVALID: return "invalid";
    case TOVUPF_E_BUSY: return "busy";
    case TOVUPF_E_NOT_FOUND: return "not found";
    case TOVUPF_E_BAD_ANSWER: return "bad answer";
    case TOVUPF_E_LOGIN: return "login failed";
    case TOVUPF_E_NO_PUBLIC_ADDRESS: return "no public address";
    case TOVUPF_E_IO: return "input/output error";
    case TOVUPF_E_NO_MEMORY: return "out of memory";
    case TOVUPF_E_CONFLICT: return "conflict";
    case TOVUPF_E_UNSUPPORTED: return "not supported";
    case TOVUPF_E_NOT_CONFIRMED: return "not confirmed";
    case TOVUPF_E_STOPPED: return "stopped before it";
    default: return "unknown error";
    }
}
