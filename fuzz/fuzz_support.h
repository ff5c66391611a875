// Shared pieces of the fuzz targets: a private scratch directory for input files, quiet
// logging that still formats every message, and small builders for section nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

namespace tovufuzz {

// A directory of our own made with mkdtemp on first use and removed at exit; the targets run
// outside any sandbox, so nothing is written at a fixed system path.
const std::string &ScratchDir();

// Writes data to ScratchDir()/name, replacing it; returns the path.
std::string WriteScratch(const char *name, const uint8_t *data, std::size_t size);

// The input cut at line feeds, each line ending at its first NUL as the library would read it;
// a missing last line feed leaves the last line as it is.
std::vector<std::string> Lines(const uint8_t *data, std::size_t size);

// A node named name whose table holds the pairs; aborts when memory runs out.
HashNode *Node(const char *name, std::initializer_list<std::pair<const char *, const char *>> pairs = {});
void Set(HashNode *node, const char *key, const std::string &value);

// A broken promise of the library: prints what and aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(const std::string &what);
inline void Check(bool ok, const std::string &what) {
    if (!ok) { Fail(what); }
}

// While set, any log line that shows this text is a finding. Cleared with null.
void ForbidInLogs(const char *secret);

}  // namespace tovufuzz
