// Defines syslog, vsyslog and their fortified variants so that they hand every message to
// SINK(priority, fmt, ap). A program expands it once, in the file that holds its sink, and exports
// the definitions (ENABLE_EXPORTS): they then interpose on the C library's for the shared
// libraries' calls. The test and fuzz binaries capture the library's lines so; pfctl sends them
// where its service's lines go.
#pragma once

#include <cstdarg>

#define TOVU_INTERPOSE_SYSLOG(SINK)                                                                 \
    _Pragma("GCC visibility push(default)") extern "C" {                                            \
    void vsyslog(int priority, const char *fmt, va_list ap) { SINK(priority, fmt, ap); }            \
    void syslog(int priority, const char *fmt, ...) {                                               \
        va_list ap;                                                                                 \
        va_start(ap, fmt);                                                                          \
        SINK(priority, fmt, ap);                                                                    \
        va_end(ap);                                                                                 \
    }                                                                                               \
    void __vsyslog_chk(int priority, int, const char *fmt, va_list ap) { SINK(priority, fmt, ap); } \
    void __syslog_chk(int priority, int, const char *fmt, ...) {                                    \
        va_list ap;                                                                                 \
        va_start(ap, fmt);                                                                          \
        SINK(priority, fmt, ap);                                                                    \
        va_end(ap);                                                                                 \
    }                                                                                               \
    }                                                                                               \
    _Pragma("GCC visibility pop")
