#include "support/curl_shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "sandbox/sandbox.h"

namespace tovutest {

namespace {

constexpr const char *kCurl = tovu::paths::kCurl;
constexpr const char *kReal = "/usr/bin/curl.real";
constexpr const char *kDir = "/var/tmp/curl-shim";

// Kept to POSIX sh: it must behave the same wherever the tests run.
constexpr const char *kScript = R"SH(#!/bin/sh
d=/var/tmp/curl-shim
n=$(($(cat "$d/count") + 1))
echo "$n" > "$d/count"
cat /proc/$$/cmdline > "$d/$n.cmdline"
: > "$d/$n.argv"
config=0
prev=
for a in "$@"; do
  printf '%s\0' "$a" >> "$d/$n.argv"
  if [ "$prev" = "-K" ] && [ "$a" = "-" ]; then config=1; fi
  prev=$a
done
if [ "$config" = 1 ]; then cat > "$d/$n.input"; else : > "$d/$n.input"; fi
if [ -f "$d/passthrough" ]; then
  exec /usr/bin/curl.real "$@" < "$d/$n.input"
fi
cat "$d/output"
exit "$(cat "$d/exit")"
)SH";

// Empty items between two NULs are kept and a closing NUL adds none: a, NUL, NUL, b, NUL gives a,
// an empty string and b.
std::vector<std::string> SplitNul(const std::string &text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) { end = text.size(); }
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

}  // namespace

bool InstallCurlShim(const CurlShimOptions &options) {
    if (!InSandbox()) { return false; }
    std::error_code ec;
    std::filesystem::remove_all(kDir, ec);
    std::filesystem::create_directories(kDir, ec);
    // The real binary is moved only once; on a second install the path holds the script, which
    // would otherwise overwrite it.
    if (!FileExists(kReal) && std::rename(kCurl, kReal) != 0) { return false; }
    WriteFile(std::string(kDir) + "/count", "0\n");
    WriteFile(std::string(kDir) + "/exit", std::to_string(options.exitCode) + "\n");
    WriteFile(std::string(kDir) + "/output", options.output);
    if (options.passThrough) { WriteFile(std::string(kDir) + "/passthrough", ""); }
    WriteFile(kCurl, kScript, 0755);
    return true;
}

void RemoveCurlShim() {
    if (FileExists(kReal)) { std::rename(kReal, kCurl); }
}

std::vector<CurlCall> CurlCalls() {
    std::vector<CurlCall> calls;
    int count = std::atoi(ReadFile(std::string(kDir) + "/count").c_str());
    for (int n = 1; n <= count; ++n) {
        std::string base = std::string(kDir) + "/" + std::to_string(n);
        calls.push_back({SplitNul(ReadFile(base + ".argv")), SplitNul(ReadFile(base + ".cmdline")),
                         ReadFile(base + ".input")});
    }
    return calls;
}

}  // namespace tovutest
