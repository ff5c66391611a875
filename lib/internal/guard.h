// The boundary of every exported function: no C++ exception crosses the C interface. An
// exception that escapes the body becomes the function's failure result and one error line,
// logged at the caller's file and line like every other message of the library.
#pragma once

#include <syslog.h>

#include <exception>
#include <new>
#include <utility>

namespace tovu {

namespace guard_detail {

// The caller's place, taken by default arguments (std::source_location is not in every
// toolchain the project builds with).
struct Where {
    const char *file;
    int line;
};

inline void Report(const Where &where, const char *message) noexcept {
    syslog(LOG_ERR, "%s:%d %s", where.file, where.line, message);
}

}  // namespace guard_detail

// Runs body and returns what it returns; on an exception, logs onOutOfMemory (for
// std::bad_alloc) or the exception's text, and returns failure.
template <typename Result, typename Body>
Result Guard(Result failure, const char *onOutOfMemory, Body &&body,
             guard_detail::Where where = {__builtin_FILE(), __builtin_LINE()}) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        guard_detail::Report(where, onOutOfMemory);
    } catch (const std::exception &e) {
        guard_detail::Report(where, e.what());
    } catch (...) {
        guard_detail::Report(where, "unexpected error");
    }
    return failure;
}

// The same boundary for a function without a result.
template <typename Body>
void GuardVoid(const char *onOutOfMemory, Body &&body,
               guard_detail::Where where = {__builtin_FILE(), __builtin_LINE()}) noexcept {
    Guard(
        false, onOutOfMemory,
        [&] {
            std::forward<Body>(body)();
            return true;
        },
        where);
}

}  // namespace tovu
