// How the live router database sits on disk so that an update replaces it in one step:
//
//   /var/lib/portforward/releases/<name>/{routerdb/, routerdb_version}   one folder per release
//   /var/lib/portforward/current            -> releases/<name>             flipped with rename
//   /var/lib/portforward/routerdb           -> current/routerdb            fixed links, so the
//   /var/lib/portforward/routerdb_version   -> current/routerdb_version    readers' paths stay
//
// Tree and version change together when current is renamed; the release it replaced stays
// (named by /var/lib/portforward/previous) until the next flip, so readers inside it finish.
#pragma once

#include <string>

namespace tovu {

// Removes what an interrupted update left behind: staging folders, releases no longer in use,
// half-made links. Call with the update lock held.
void CleanDatabaseLeftovers();

// A fresh private (0700) staging folder below the database folder, on the same file system as
// the releases so that its contents can be renamed into place.
bool MakeStagingFolder(std::string *dir, std::string *why);

// Brings the live database into the layout above without changing what readers see: a tree or
// version file that still lies in place is first copied into a release of its own.
bool AdoptReleaseLayout(std::string *why);

// Copies what readers see now (the model tree and the version file, wherever they lie) into
// dir/routerdb and dir/routerdb_version; either may be missing when nothing is installed.
bool CopyLiveRelease(const std::string &dir, std::string *why);

// Loads every model version below tree; false, with a line naming the first that does not load
// and saying that what (the archive, the install) is refused.
bool LoadEveryModel(const std::string &tree, const char *what);

// Seconds to wait for the lock before an update or install gives up (a setting).
int DatabaseLockWaitSeconds();

// Moves the staged release folder into releases/ and flips current to it; the release it
// replaced stays until the next flip. On failure nothing live has changed; *err is the errno of
// the failed step.
bool PromoteRelease(const std::string &staged, const std::string &name, int *err, std::string *why);

}  // namespace tovu
