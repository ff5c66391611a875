// The boundary of the road's public calls beside the apply: no exception leaves, and the call's
// failure (or its success) becomes the calling thread's last error.
#pragma once

#include "lib/internal/failure.h"
#include "lib/internal/guard.h"

namespace tovu::road {

// body(Failure *) returns the call's result, negative on failure with *why filled.
template <typename Body>
int PublicCall(Body &&body, guard_detail::Where where = {__builtin_FILE(), __builtin_LINE()}) noexcept {
    Failure why;
    bool returned = false;
    int rc = Guard(
        -1, "out of memory",
        [&] {
            int r = body(&why);
            returned = true;
            return r;
        },
        where);
    if (!returned) {
        why = Failure(Cause::kNoMemory, "out of memory");
    } else if (rc < 0 && !why.Failed()) {
        why = Failure(Cause::kFailed, "failed; the system log says why");
    }
    SetLastError(rc < 0 ? why : Failure());
    return rc;
}

}  // namespace tovu::road
