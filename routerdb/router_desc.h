// What the rest of the library asks of a router description beyond the exported questions.
#pragma once

#include <string>
#include <string_view>

#include <tovu/portforward.h>

namespace tovu {

// text with the router account's password (as TOVUPFRouterUserPassGet finds it) masked.
std::string MaskRouterPassword(std::string_view text, const HashNode *gateway, const HashNode *desc);

}  // namespace tovu
