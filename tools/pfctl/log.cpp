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

#include "lib/internal/syslog_interpose.h"
#include "pfctl.h"

namespace pfctl {

namespace {

bool gToJournal = false;

using VsyslogFn = void (*)(int, const char *, va_list);

VsyslogFn RealVsyslog() {
    static VsyslogFn real = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
    return real;
}

void Sink(int priority, const char *fmt, va_list ap) {
    if (!gToJournal) {
        if (VsyslogFn real = RealVsyslog()) { real(priority, fmt, ap); }
        return;
    }
    char text[2048];
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) { return; }
    std::string line = "<" + std::to_string(LOG_PRI(priority)) + ">" + text;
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

void OpenLog(const char *ident, int facility) {
    gToJournal = StandardErrorIsTheJournal();
    if (!gToJournal) { openlog(ident, LOG_PID | (gVerbose ? LOG_PERROR : 0), facility); }
}

}  // namespace pfctl

TOVU_INTERPOSE_SYSLOG(pfctl::Sink)
