/*
 * Collects the messages that the interposed syslog functions receive, so tests can search them.
 * Record formats each one and appends it to a shared list; the query functions read that list
 * under the same mutex, which lets several threads log while a test looks.
 */
#include "support/syslog_capture.h"
#include "lib/internal/syslog_interpose.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tovutest {

static std::mutex gMutex;
static std::vector<LogLine> *gLines = new std::vector<LogLine>();  // never destroyed: used at exit

static void Record(int priority, const char *fmt, va_list ap) {
    char stack[4096];
    va_list copy;
    // vsnprintf uses up its argument list, and ap is still needed if the text must be formatted
    // again.
    va_copy(copy, ap);
    int n = std::vsnprintf(stack, sizeof stack, fmt, copy);
    va_end(copy);
    std::string text;
    // The returned length excludes the terminator: 4095 characters fit, while 4096 need a second
    // pass into 4097 bytes, trimmed afterwards.
    if (n >= static_cast<int>(sizeof stack)) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(n));
    } else if (n >= 0) {
        text.assign(stack, static_cast<std::size_t>(n));
    }
    if (std::getenv("TOVU_TEST_ECHO_LOG") != nullptr) { std::fprintf(stderr, "[syslog %d] %s\n", priority, text.c_str()); }
    std::lock_guard<std::mutex> lock(gMutex);
    // LOG_PRI drops the facility, so LOG_USER|LOG_ERR (11) is stored as 3.
    gLines->push_back({LOG_PRI(priority), std::move(text)});
}

std::vector<LogLine> CapturedLogs() {
    std::lock_guard<std::mutex> lock(gMutex);
    return *gLines;
}

void ClearLogs() {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines->clear();
}

int CountLogs(std::string_view needle, int priority) {
    std::lock_guard<std::mutex> lock(gMutex);
    int n = 0;
    for (const auto &l : *gLines) {
        if ((priority < 0 || l.priority == priority) && l.text.find(needle) != std::string::npos) { ++n; }
    }
    return n;
}

std::string DumpLogs() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::string out;
    for (const auto &l : *gLines) {
        out += "  <" + std::to_string(l.priority) + "> " + l.text + "\n";
    }
    return out;
}

std::string_view MessageOf(const LogLine &line) {
    std::string_view t(line.text);
    std::size_t sp = t.find(' ');
    // The result points into line.text, so line must outlive it.
    return sp == std::string_view::npos ? t : t.substr(sp + 1);
}

}  // namespace tovutest

// Visible despite the build's hidden default, to interpose on the C library's.
TOVU_INTERPOSE_SYSLOG(tovutest::Record)
