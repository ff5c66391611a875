/*
 * Runs the browser recorder under node and reduces its outcome to a text, empty on success. Both
 * prerequisites are checked before anything is touched; then the options travel as one JSON object
 * on the child's input, and success needs exit code 0 as well as a HAR file on disk.
 */
#include "support/recorder.h"

#include <cstdio>

#include "support/files.h"
#include "support/programs.h"

namespace tovutest {

namespace {

constexpr const char *kRecorder = TOVU_SOURCE_DIR "/tests/recorder/record.js";
constexpr const char *kPlaywright = TOVU_SOURCE_DIR "/tests/recorder/node_modules/playwright-core/package.json";

// A JSON string of plain text.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quotes and backslashes are escaped, so a"b becomes a\"b; the text must hold no
        // control characters such as line feeds.
        if (c == '"' || c == '\\') { out += '\\'; }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string RecordSession(const RecordOptions &o) {
    if (!FileExists(TOVU_NODE)) { return "no node at " TOVU_NODE ": install Debian's nodejs and npm"; }
    if (!FileExists(kPlaywright)) {
        return "playwright-core is not installed: the build runs 'npm ci' in tests/recorder (rebuild after removing the "
               "build's recorder.stamp)";
    }
    std::string json = "{\"session\":" + Quoted(o.session) + ",\"url\":" + Quoted(o.url) + ",\"har\":" + Quoted(o.har) +
                       ",\"user\":" + Quoted(o.user) + ",\"password\":" + Quoted(o.password) + ",\"host\":" + Quoted(o.host) +
                       ",\"routerPort\":" + Quoted(o.routerPort) + ",\"hostPort\":" + Quoted(o.hostPort) +
                       ",\"protocol\":" + Quoted(o.protocol) + ",\"name\":" + Quoted(o.name) + "}";
    // A recording left from an earlier run would otherwise satisfy the FileExists check below.
    std::remove(o.har.c_str());
    ProgramOptions run;
    run.input = json;
    run.mergeError = false;
    run.endLeftovers = true;  // a browser the recorder failed to close
    ProgramResult r = RunProgram({TOVU_NODE, kRecorder}, run);
    if (r.rc != 0 || !FileExists(o.har)) { return "the recorder failed (rc " + std::to_string(r.rc) + "): " + r.err; }
    return "";
}

}  // namespace tovutest
