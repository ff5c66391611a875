// The whole-file writer of section lists, with the mode the file gets.
#pragma once

#include <sys/types.h>

#include <tovu/portforward.h>

namespace tovu {

// TOVUPFConfSet with the replacement made with mode (set on the file itself, never through the
// umask): 0 or -1, logged.
int WriteSectionFile(const HashNode *pHead, const char *szPath, mode_t mode);

}  // namespace tovu
