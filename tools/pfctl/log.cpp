// Where pfctl's log lines go, the library's among them: pfctl defines syslog itself (exported,
// so the library's calls come here too) and sends each line to one place. Under systemd, whose
// journal reads a service's standard error, that place is standard error alone, each line
// marked with its priority as the journal reads it ("<3>..."); else the system log, and with
// --verbose standard error as well.
#include <dlfcn.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/internal/shown.h"
#include "lib/internal/syslog_interpose.h"
#include "pfctl.h"

namespace pfctl {

namespace {

bool gToJournal = false;
std::vector<std::string> gErrors;  // the library's error lines so far, in order

// The library's lines begin with the source position a developer looks up ("lib/x.cpp:12 ");
// as the reason shown to a person, the words alone.
std::string WithoutPosition(const std::string &text) {
    std::size_t blank = text.find(' ');
    std::size_t colon = text.rfind(':', blank);
    bool position = blank != std::string::npos && colon != std::string::npos && colon + 1 < blank &&
                    text.find_first_not_of("0123456789", colon + 1) == blank && text.find('/') < colon;
    return position ? text.substr(blank + 1) : text;
}

using VsyslogFn = void (*)(int, const char *, va_list);

VsyslogFn RealVsyslog() {
    static VsyslogFn real = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
    return real;
}

void Sink(int priority, const char *fmt, va_list ap) {
    char text[2048];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    if (n >= 0 && LOG_PRI(priority) <= LOG_ERR) {
        std::string line = WithoutPosition(text);
        while (!line.empty() && line.back() == '\n') { line.pop_back(); }
        gErrors.push_back(std::move(line));
    }
    if (!gToJournal) {
        if (VsyslogFn real = RealVsyslog()) { real(priority, fmt, ap); }
        return;
    }
    if (n < 0) { return; }
    // Appended in place: GCC 12 warns falsely of an overlap on "<" + a temporary in a Release build.
    std::string line = "<";
    line += std::to_string(LOG_PRI(priority));
    line += '>';
    line += text;
    if (!line.empty() && line.back() == '\n') { line.pop_back(); }
    line += '\n';
    // One write a line, so lines of two threads or processes never mix.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace

bool StandardErrorIsTheJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st {};
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::string LastLibraryError(const char *otherwise) {
    // The first lines say what went wrong, the last the step that gave up; three are enough.
    std::string text;
    std::size_t from = gErrors.size() > 3 ? gErrors.size() - 3 : 0;
    for (std::size_t i = from; i < gErrors.size(); ++i) { text += (text.empty() ? "" : "; ") + tovu::Shown(gErrors[i]); }
    return text.empty() ? otherwise : text;
}

void OpenLog(const char *ident, int facility) {
    gToJournal = StandardErrorIsTheJournal();
    if (!gToJournal) { openlog(ident, LOG_PID | (gVerbose ? LOG_PERROR : 0), facility); }
}

}  // namespace pfctl

TOVU_INTERPOSE_SYSLOG(pfctl::Sink)
