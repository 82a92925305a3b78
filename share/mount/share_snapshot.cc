/*
 * Picks a share's mounts out of a shared mount table, by what they show when data folders are
 * known and otherwise by an exact target path, and marks those another mount covers. The table is
 * kept alive because each ShareMount points into it.
 */
#include "share/mount/share_snapshot.h"

#include <utility>

namespace korvadel {

ShareSnapshot::ShareSnapshot(std::shared_ptr<const MountTable> table, const DataFolders* folders,
                             const SharePlace& place)
    : table_(std::move(table)) {
  std::vector<const MountEntry*> found;
  if (folders != nullptr) {
    found = mountsBelow(*table_, folders->sourceOf(place.deployid), place.home);
  } else {
    for (const MountEntry& entry : *table_) {
      if (entry.mountPoint == place.targetPath) found.push_back(&entry);
    }
  }
  // Covered mounts are reckoned under the whole home, since the found mounts may lie anywhere
  // below it.
  const CoveredMounts covered(*table_, place.home);
  for (const MountEntry* entry : found) {
    mounts_.push_back({.entry = entry,
                       .mode = isReadOnly(*entry) ? ShareMode::readOnly : ShareMode::writable,
                       .covered = covered.contains(*entry)});
  }
}

std::vector<const ShareMount*> ShareSnapshot::outOf(ShareMode mode) const {
  std::vector<const ShareMount*> change;
  for (const ShareMount& mount : mounts_) {
    if (mount.mode != mode && !mount.covered) change.push_back(&mount);
  }
  return change;
}

}  // namespace korvadel
