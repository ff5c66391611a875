// Work files at fixed names in shared directories such as /tmp. A planted symlink or a file of
// another owner is never followed or reused: the name is removed, then created exclusively
// without following links.
#pragma once

#include <sys/types.h>

namespace tovu {

// Creates path afresh (empty, mode 0600 unless given) and returns an open descriptor for
// writing (O_WRONLY, or O_RDWR when readWrite), or -1 with errno set.
int CreateWorkFile(const char *path, bool readWrite = false, mode_t mode = 0600);

// Opens path for writing, emptied. The file already at the name is kept when the descriptor
// shows a plain file of this process's user with that one name and exactly the mode asked (so a
// planted link or another's file is never emptied: checked before anything is); anything else is
// replaced as CreateWorkFile does. For a file rewritten by every request, such as an answer.
int EmptyWorkFile(const char *path, mode_t mode = 0600);

// Opens path for appending and reading, keeping its contents when it is a regular file owned by
// this process's user; anything else at the name is replaced by a new empty file. -1 on failure.
int OpenWorkFileAppend(const char *path, mode_t mode = 0600);

// Makes sure path is a fresh regular file of ours that a program may then write by name.
// 0 or -1 (errno set).
int PrepareWorkFile(const char *path, mode_t mode = 0600);

}  // namespace tovu
