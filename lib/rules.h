// The rule store's writer, shared with the gateway record that lives in a file of its own.
#pragma once

#include <sys/types.h>

#include <tovu/portforward.h>

namespace tovu {

// Creates dir (one level, mode 0644) when it is missing, then replaces path with the list, the
// new file made with mode. 0 or -1, logged.
int WriteConfFileIn(const HashNode *list, const char *dir, const char *path, mode_t mode);

}  // namespace tovu
