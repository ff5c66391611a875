// The modules a binding may call, in the order a call text is matched against them: a call runs
// every module whose name it contains. A tool checking a database reads the same table.
#pragma once

#include <cstddef>

namespace tovu {

enum class ModuleId { kParseInput, kWebPageGet, kExecOutput, kExecReturn, kMd5 };

struct Module {
    const char *name;
    ModuleId id;
};

inline constexpr Module kModules[] = {
    {"tovu_webpage_parse_input_param", ModuleId::kParseInput},
    {"tovu_webpage_get", ModuleId::kWebPageGet},
    {"tovu_exec_and_get_output", ModuleId::kExecOutput},
    {"tovu_exec_and_get_return", ModuleId::kExecReturn},
    {"tovu_md5", ModuleId::kMd5},
};
inline constexpr std::size_t kModuleCount = sizeof kModules / sizeof kModules[0];

}  // namespace tovu
