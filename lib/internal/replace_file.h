// A file replaced as a whole: the new content is written under a temporary name beside it (made
// afresh and exclusively, never through a link someone planted), synced, renamed over the old
// file, and the folder synced, so that a reader, or the disk after a power loss, has the old
// file or the new one and never a part. The mode is set on the file itself: the process's umask
// is the caller's, even for a moment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tovu {

// The writers that fill the new file themselves (by its name or descriptor), or that put it in
// place later than they write it, use the steps; everyone else calls ReplaceFile.
class FileReplacement {
public:
    FileReplacement() = default;
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;
    FileReplacement(FileReplacement &&other) noexcept;
    ~FileReplacement();  // removes the new file unless it was put in place

    // Makes the new file for path under temp ("path.<pid>" when empty), empty and with mode.
    bool Begin(const std::string &path, mode_t mode, const std::string &temp = {});
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    const std::string &temp() const { return temp_; }
    bool Write(std::string_view data);
    // Syncs the new file and closes it.
    bool Finish();
    // Renames it over the path and syncs the folder. False with errno set; after a failed
    // folder sync the new file is in place but may not outlive a power loss.
    bool Commit();
    // Whether the rename was made, so a failed Commit can say which step failed.
    bool Placed() const { return placed_; }

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool owned_ = false;  // the new file is ours to remove
    bool finished_ = false;
    bool placed_ = false;
};

// path replaced by content with mode, in one go. False with errno set, nothing left behind.
bool ReplaceFile(const std::string &path, std::string_view content, mode_t mode);

// Contents of a regular file, opened without following a link; false when it is anything else,
// larger than limit, or (with ownOnly) not owned by this process's user.
bool ReadSmallFile(const std::string &path, std::uint64_t limit, std::string *out, bool ownOnly = false);

// The folder that holds path ("." for a bare name); fsync of a folder, and of the folder that
// holds path (false with errno set).
std::string FolderOf(const std::string &path);
bool SyncFolder(const std::string &folder);
bool SyncFolderOf(const std::string &path);

}  // namespace tovu
