// The boundary of every exported function: no C++ exception crosses the C interface. An
// exception that escapes the body becomes the function's failure result and one error line,
// logged at the caller's file and line like every other message of the library.
#pragma once

#include <syslog.h>

#include <exception>
#include <new>
#include <source_location>
#include <utility>

namespace tovu {

namespace guard_detail {

inline void Report(const std::source_location &where, const char *message) noexcept {
    syslog(LOG_ERR, "%s:%u %s", where.file_name(), static_cast<unsigned>(where.line()), message);
}

}  // namespace guard_detail

// Runs body and returns what it returns; on an exception, logs onOutOfMemory (for
// std::bad_alloc) or the exception's text, and returns failure.
template <typename Result, typename Body>
Result Guard(Result failure, const char *onOutOfMemory, Body &&body,
             const std::source_location &where = std::source_location::current()) noexcept {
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
               const std::source_location &where = std::source_location::current()) noexcept {
    Guard(
        false, onOutOfMemory,
        [&] {
            std::forward<Body>(body)();
            return true;
        },
        where);
}

}  // namespace tovu
