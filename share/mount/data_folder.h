// An application's data folder, opened to be mounted: what is checked is
// what gets mounted, whatever anyone renames or links meanwhile.
#ifndef KORVADEL_SHARE_MOUNT_DATA_FOLDER_H_
#define KORVADEL_SHARE_MOUNT_DATA_FOLDER_H_

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_layout.h"
#include "share/mount/share_place.h"

namespace korvadel {

// NotFound "source path does not exist: <source>".
absl::Status dataMissing(const SharePlace& place);

// Opens the data folder of the share at `place` from the held source root
// `sourceRoot`, without following a link at its own entry, and checks that
// it is not the service's own folder. Errors:
//   NotFound "source path does not exist: <source>";
//   FailedPrecondition "source path <source> is a symbolic link" or
//     "... is not a directory";
//   FailedPrecondition "source path <source> is the service data folder
//     <dir>; ..." or "... is <folder>, which holds the service data folder
//     ..." when it is layout.serviceDir or a folder that holds it (by device
//     and inode, whatever its path, or by its place in its file system,
//     <folder> then "<path> on device <major>:<minor>");
//   FailedPrecondition "source path <source> is <path> on device
//     <major>:<minor>, which lies within the service data folder <dir>; it
//     is never shared" when it lies below layout.serviceDir in their file
//     system, however it is bound (placeOf);
//   placeOf's errors and the mount table's read error;
//   "cannot open source path <source>: <cause>".
absl::StatusOr<UniqueFd> openDataFolder(const MountLayout& layout, const SharePlace& place,
                                        int sourceRoot);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_DATA_FOLDER_H_
