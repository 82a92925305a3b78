// One reading of the mount table and what it shows: the data folders, a
// share's mounts, every share's mounts under the homes. An operation reads
// the table once and decides from that; it reads again only to see what a
// change of its own has done.
#ifndef KORVADEL_SHARE_MOUNT_MOUNT_READING_H_
#define KORVADEL_SHARE_MOUNT_MOUNT_READING_H_

#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_mounts.h"
#include "share/mount/share_place.h"
#include "share/mount/share_snapshot.h"

namespace korvadel {

class MountReading {
 public:
  // Reads layout.mountTable once and, when `sourceRoot` holds the source
  // root (it may be null), finds the data folders in it. Never fails as a
  // whole: what could not be read is the error of each question that needs
  // it.
  static MountReading take(const MountLayout& layout, const UniqueFd* sourceRoot);

  // The table. Errors: "failed to read mount table <table>: <cause>".
  absl::StatusOr<const MountTable*> table() const;

  // The share's mounts at `place`, by what they show, or without a source
  // root those at its target path (ShareSnapshot). Errors: the table's;
  // "cannot find <sourceRoot> in the mount table: <cause>"
  // (DataFolders::find's).
  absl::StatusOr<ShareSnapshot> snapshotOf(const SharePlace& place) const;

  // Every mount of a data folder under a home (ShareMounts; without a
  // source root, ShareMounts::atSharePlaces). Errors: as snapshotOf's.
  absl::StatusOr<ShareMounts> homeMounts(const std::string& targetRoot) const;

 private:
  absl::StatusOr<std::shared_ptr<const MountTable>> table_ = absl::UnknownError("not read");
  // Present when the source root was held: its data folders, or why they
  // could not be found.
  std::optional<absl::StatusOr<DataFolders>> folders_;
};

// Every mount of a data folder under a home, from one reading with the
// source root held: what the list page shows of each share. Errors:
// openSourceRoot's other than NotFound, and MountReading::homeMounts's.
absl::StatusOr<ShareMounts> readHomeMounts(const MountLayout& layout);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_MOUNT_READING_H_
