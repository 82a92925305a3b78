#include "share/mount/data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/mount/folder_place.h"
#include "share/mount/mount_table.h"
#include "share/mount/safe_dir.h"

namespace korvadel {
namespace {

std::string isServiceDir(const std::string& sourcePath, const std::string& serviceDir) {
  return absl::StrFormat("source path %s is the service data folder %s; it is never shared",
                         sourcePath, serviceDir);
}

std::string holdsServiceDir(const std::string& sourcePath, const std::string& holder,
                            const std::string& serviceDir) {
  return absl::StrFormat(
      "source path %s is %s, which holds the service data folder %s; it is never shared",
      sourcePath, holder, serviceDir);
}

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
          dir == layout.serviceDir ? isServiceDir(sourcePath, layout.serviceDir)
                                   : holdsServiceDir(sourcePath, dir, layout.serviceDir));
    }
    if (dir == "/") break;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return absl::OkStatus();
}

// A folder below the service's own (its log folder, its staging folder)
// shared writable would let the user swap the log for a link that the
// service then appends to, block its rotation or wipe the audit history;
// bound elsewhere, such a folder has no path in common with /tovapp/var.
// So the data folder and the service's folder are compared by where they
// lie in their file system (placeOf), which a bind mount does not change,
// and a folder at, above or below the service's on its device is never
// mounted. Only the service moves folders into or out of its own, so the
// answer holds after the check.
absl::Status checkNotNestedWithServiceDir(const MountLayout& layout, int folder,
                                          const std::string& sourcePath) {
  absl::StatusOr<UniqueFd> own = openDirectory(layout.serviceDir, /*create=*/false);
  // Nothing of the service's lies there yet.
  if (absl::IsNotFound(own.status())) return absl::OkStatus();
  if (!own.ok()) return prefixError(own.status(), "cannot check source path " + sourcePath);
  // The kernel's own table of this process, whatever table the layout names:
  // the mount IDs and paths of the descriptors are this process's.
  KORVADEL_ASSIGN_OR_RETURN(MountTable table, readMountInfo(mountInfoPath));
  KORVADEL_ASSIGN_OR_RETURN(std::optional<FolderPlace> shown,
                            placeOf(folder, table, "source path " + sourcePath));
  KORVADEL_ASSIGN_OR_RETURN(std::optional<FolderPlace> service,
                            placeOf(own->get(), table, layout.serviceDir));
  if (!shown || !service) return absl::OkStatus();
  switch (nestingOf(*shown, *service)) {
    case Nesting::apart:
      return absl::OkStatus();
    case Nesting::same:
      return absl::FailedPreconditionError(isServiceDir(sourcePath, layout.serviceDir));
    case Nesting::holds:
      return absl::FailedPreconditionError(
          holdsServiceDir(sourcePath, describePlace(*shown), layout.serviceDir));
    case Nesting::within:
      return absl::FailedPreconditionError(absl::StrFormat(
          "source path %s is %s, which lies within the service data folder %s; it is never shared",
          sourcePath, describePlace(*shown), layout.serviceDir));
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
  KORVADEL_RETURN_IF_ERROR(checkNotNestedWithServiceDir(layout, folder->get(), place.sourcePath));
  return folder;
}

}  // namespace korvadel
