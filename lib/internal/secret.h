// The router password must never reach a log line or a printout.
#pragma once

#include <string>
#include <string_view>

namespace tovu {

// text with every occurrence of secret replaced by asterisks; text unchanged for an empty secret.
std::string MaskSecret(std::string_view text, const char *secret);

}  // namespace tovu
