/*
 * Gives the fuzz targets their input files, section nodes and failure path. Raw fuzz bytes are
 * either written to a file in a per-process scratch directory or cut into lines that callers turn
 * into nodes. Broken checks, failed node building and a log line showing the forbidden text all
 * end in Fail, which aborts. That text is shared state between ForbidInLogs and the log hook.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <tovu/core.h>

#include "lib/internal/syslog_interpose.h"

namespace tovufuzz {

namespace {

std::string gSecret;

void RemoveScratch() {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, which matters in an exit
    // handler.
    std::filesystem::remove_all(ScratchDir(), ec);
}

// Formats like syslog would, so that a format and its arguments that do not match are found
// by the sanitizers, then drops the line.
void Log(int, const char *fmt, va_list ap) {
    char line[8192];
    std::vsnprintf(line, sizeof line, fmt, ap);
    // strstr finds an empty needle in every string, so without the emptiness test each log line
    // would count as a leak.
    if (!gSecret.empty() && std::strstr(line, gSecret.c_str()) != nullptr) {
        Fail(std::string("log line shows the password: ") + line);
    }
}

}  // namespace

const std::string &ScratchDir() {
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovu-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl then holds the real path.
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return tmpl;
    }();
    // Registered after dir is built: exit handlers run in reverse order, so RemoveScratch still
    // finds the string alive.
    static const bool registered = std::atexit(RemoveScratch) == 0;
    (void)registered;
    return dir;
}

std::string WriteScratch(const char *name, const uint8_t *data, std::size_t size) {
    std::string path = ScratchDir() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done; with size 0 the file
    // is just left empty.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return path;
}

std::vector<std::string> Lines(const uint8_t *data, std::size_t size) {
    std::vector<std::string> lines;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // For example, "a\n\nb\0c\n" gives "a", "" and "b", with no empty line after the final
        // line feed.
        lines.emplace_back(line.substr(0, line.find('\0')));
        if (end == std::string_view::npos) { break; }
        text.remove_prefix(end + 1);
    }
    return lines;
}

HashNode *Node(const char *name, std::initializer_list<std::pair<const char *, const char *>> pairs) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, name);
    if (node == nullptr || node->pHash == nullptr) { Fail("cannot make a node"); }
    for (const auto &[key, value] : pairs) { Set(node, key, value); }
    return node;
}

void Set(HashNode *node, const char *key, const std::string &value) {
    if (TLIBCSzHashSetValue(&node->pHash, key, value.c_str()) < 0) { Fail("cannot set a value"); }
}

void Fail(const std::string &what) {
    std::fprintf(stderr, "==tovu-fuzz== %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void ForbidInLogs(const char *secret) { gSecret = secret != nullptr ? secret : ""; }

}  // namespace tovufuzz

TOVU_INTERPOSE_SYSLOG(tovufuzz::Log)
