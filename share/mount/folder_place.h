// Where a folder lies inside its file system: the one name a folder has,
// whichever bind mount shows it and under whatever path. Two folders on the
// same device compare by these paths, which is how a bind of a folder below
// the service's own is told from an unrelated folder.
#ifndef KORVADEL_SHARE_MOUNT_FOLDER_PLACE_H_
#define KORVADEL_SHARE_MOUNT_FOLDER_PLACE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "share/mount/mount_table.h"

namespace korvadel {

struct FolderPlace {
  // The file system's device, as the mount table lists it.
  uint32_t major = 0;
  uint32_t minor = 0;
  // From the file system's root: "/" for the root itself, no slash at the
  // end.
  std::string path;
};

// How one folder lies towards another.
enum class Nesting { apart, same, holds, within };

// How `folder` lies towards `other`: the same folder, one that holds it, one
// within it, or apart (another device included). By path alone.
Nesting nestingOf(const FolderPlace& folder, const FolderPlace& other);

// "<path> on device <major>:<minor>", for messages.
std::string describePlace(const FolderPlace& place);

// The place of the directory open at `fd` (any descriptor, O_PATH
// included). Its mount is the one whose ID the kernel gives the descriptor,
// found in `table`, which must be read while `fd` is open; the place is that
// mount's root field joined with the descriptor's path below the mount's
// mount point. Returns nullopt for a folder that has been removed: it lies
// in no folder any more. Errors, each "cannot place <name> in its file
// system: <cause>": the failing call's, "mount <id> is not in the mount
// table", "its path <path> is not below its mount point <point>" (the
// mounts moved meanwhile).
absl::StatusOr<std::optional<FolderPlace>> placeOf(int fd, const MountTable& table,
                                                   const std::string& name);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_FOLDER_PLACE_H_
