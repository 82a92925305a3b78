// A share's mounts as one reading of the mount table shows them: the mounts
// of its data folder strictly below the user's home, known by what they
// show wherever the user has moved them, each with its mode. What every
// operation on the share decides from, before it changes anything.
#ifndef KORVADEL_SHARE_MOUNT_SHARE_SNAPSHOT_H_
#define KORVADEL_SHARE_MOUNT_SHARE_SNAPSHOT_H_

#include <memory>
#include <vector>

#include "share/mount/mount_commands.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_mounts.h"
#include "share/mount/share_place.h"

namespace korvadel {

// One of a share's mounts, with what a change of mode needs to know of it.
struct ShareMount {
  // Points into the snapshot's table, which the snapshot keeps.
  const MountEntry* entry = nullptr;
  // From its options (isReadOnly).
  ShareMode mode = ShareMode::writable;
  // Another mount sits right on it (CoveredMounts): out of everyone's
  // sight, so its mode does not matter.
  bool covered = false;
};

class ShareSnapshot {
 public:
  // The mounts of the share at `place` in `table`, in table order. Without
  // `folders` (there is no source root) mounts cannot be known by what they
  // show, and every mount at the share's target path is taken for the
  // share's, since nobody but this service mounts there.
  ShareSnapshot(std::shared_ptr<const MountTable> table, const DataFolders* folders,
                const SharePlace& place);

  const std::vector<ShareMount>& mounts() const { return mounts_; }
  bool empty() const { return mounts_.empty(); }

  // The mounts that are seen (not covered) and not in `mode`, in table
  // order: those a change to `mode` replaces.
  std::vector<const ShareMount*> outOf(ShareMode mode) const;

 private:
  std::shared_ptr<const MountTable> table_;
  std::vector<ShareMount> mounts_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_SHARE_SNAPSHOT_H_
