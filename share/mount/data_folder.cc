#include "share/mount/data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/mount/safe_dir.h"

namespace korvadel {
namespace {

// The platform may list the service itself, with /tovapp/var as its data
// folder, or a folder bound from one that holds it: shared, the state files
// would be the user's to rewrite, and with them every other user's shares.
// So a data folder that is the service's folder or any folder above it,
// known by device and inode whatever its path, is never mounted.
absl::Status checkNotServiceDir(const MountLayout& layout, int folder,
                                const std::string& sourcePath) {
  struct stat shown;
  if (::fstat(folder, &shown) != 0) return absl::ErrnoToStatus(errno, "stat " + sourcePath);
  for (std::string dir = layout.serviceDir; !dir.empty();) {
    struct stat own;
    if (::stat(dir.c_str(), &own) == 0 && own.st_dev == shown.st_dev &&
        own.st_ino == shown.st_ino) {
      return absl::FailedPreconditionError(
          dir == layout.serviceDir
              ? absl::StrFormat("source path %s is the service data folder %s; it is never shared",
                                sourcePath, dir)
              : absl::StrFormat("source path %s is %s, which holds the service data folder %s; "
                                "it is never shared",
                                sourcePath, dir, layout.serviceDir));
    }
    if (dir == "/") break;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status dataMissing(const SharePlace& place) {
  return absl::NotFoundError(absl::StrCat("source path does not exist: ", place.sourcePath));
}

absl::StatusOr<UniqueFd> openDataFolder(const MountLayout& layout, const SharePlace& place,
                                        int sourceRoot) {
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(sourceRoot, place.deployid, place.sourcePath, /*create=*/false);
  if (absl::IsNotFound(folder.status())) return dataMissing(place);
  if (absl::IsFailedPrecondition(folder.status())) {
    // "<source> is a symbolic link", "<source> is not a directory".
    return rewordError(folder.status(), absl::StrCat("source path ", folder.status().message()));
  }
  if (!folder.ok()) {
    return prefixError(folder.status(), absl::StrCat("cannot open source path ", place.sourcePath));
  }
  KORVADEL_RETURN_IF_ERROR(checkNotServiceDir(layout, folder->get(), place.sourcePath));
  return folder;
}

}  // namespace korvadel
