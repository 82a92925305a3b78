// A share as one operation finds it before it changes anything: where its
// data comes from, held by descriptors, and its mounts in one read of the
// mount table. Each step of the operation takes this value rather than
// looking the share up again.
#ifndef KORVADEL_SHARE_MOUNT_LOCATED_SHARE_H_
#define KORVADEL_SHARE_MOUNT_LOCATED_SHARE_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_mounts.h"

namespace korvadel {

// One of a share's mounts, with what a change of mode needs to know of it.
struct ShareMount {
  // Points into the table it was read from.
  const MountEntry* entry = nullptr;
  // From its options (isReadOnly).
  ShareMode mode = ShareMode::writable;
  // Another mount sits right on it (CoveredMounts): out of everyone's
  // sight, so its mode does not matter.
  bool covered = false;
};

// A share's mounts in one read of the table: the mounts of its data folder
// strictly below the user's home, in table order, pointing into `table`.
// Without a source root they cannot be known by what they show, and every
// mount at the share's target path is taken for the share's, since nobody
// but this service mounts there.
struct TableMounts {
  MountTable table;
  std::vector<ShareMount> mounts;

  TableMounts() = default;
  // The pointers go with the table's buffer; a copy would point into the
  // original.
  TableMounts(TableMounts&&) = default;
  TableMounts& operator=(TableMounts&&) = default;
  TableMounts(const TableMounts&) = delete;
  TableMounts& operator=(const TableMounts&) = delete;
};

// What an operation needs when there is no source root.
enum class WithoutSourceRoot {
  // The share's data is missing: NotFound "source path does not exist:
  // <source>". For a share, which needs its data folder at once.
  dataMissing,
  // FailedPrecondition "source root <root> does not exist, so the mode of
  // the share of <deploy ID> cannot be changed; nothing was changed": no
  // share's mounts can be told apart, nor a new one made.
  modeUnknown,
  // The share's mounts are those at its target path (TableMounts).
  mountsAtTarget,
};

struct LocatedShare {
  std::string uid;
  std::string deployid;
  // <sourceRoot>/<deploy ID> and <targetRoot>/<uid>/Korvadel/<deploy ID>.
  std::string sourcePath;
  std::string targetPath;
  // The source root; NotFound when there is none (mountsAtTarget only).
  absl::StatusOr<UniqueFd> sourceRoot;
  // The data folder, opened from the source root without following a link
  // at its own entry and checked not to be the service's: what is checked
  // is what gets mounted. Open once openDataFolder has succeeded (at once
  // for dataMissing), else -1.
  UniqueFd dataFolder;
  TableMounts now;
};

// Locates the share of `deployid` by `uid`: opens the source root (and for
// dataMissing the data folder), then reads the table and finds the share's
// mounts in it. IDs are not checked here. Errors, besides those for a
// missing source root:
//   "cannot open source path <source>: <cause>" (dataMissing) or "cannot
//     open source root <root>: <cause>" when the root cannot be opened;
//   openDataFolder's errors (dataMissing);
//   readDataMounts's errors.
absl::StatusOr<LocatedShare> locateShare(const MountLayout& layout, const std::string& uid,
                                         const std::string& deployid, WithoutSourceRoot without);

// Opens share.dataFolder from the held source root. Errors:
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
absl::Status openDataFolder(const MountLayout& layout, LocatedShare& share);

// The share's mounts in the table as it is now, from the held source root.
// Errors: readDataMounts's.
absl::StatusOr<TableMounts> readShareMounts(const MountLayout& layout, const LocatedShare& share);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_LOCATED_SHARE_H_
