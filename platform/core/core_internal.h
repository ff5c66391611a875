// Helpers shared by the core stand-in's own files.
#pragma once

#include <string_view>

#include <tovu/core.h>

// Records an error code with the reporting place, as every core call does on failure.
#define CORE_ERR(code) TLIBCErrSetEx((code), __FILE__, __LINE__)

namespace tovucore {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) { s.remove_prefix(1); }
    while (!s.empty() && IsBlank(s.back())) { s.remove_suffix(1); }
    return s;
}

}  // namespace tovucore
