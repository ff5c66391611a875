// The router password must never reach a log line or a printout.
#pragma once

#include <string>
#include <string_view>

#include <tovu/portforward.h>

namespace tovu {

// text with every occurrence of secret replaced by asterisks; text unchanged for an empty secret.
std::string MaskSecret(std::string_view text, const char *secret);

// text with the router account's password (as TOVUPFRouterUserPassGet finds it) masked.
std::string MaskRouterPassword(std::string_view text, const HashNode *gateway, const HashNode *desc);

}  // namespace tovu
