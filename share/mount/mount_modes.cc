/*
 * Tells a mount's mode from its options and picks out the mounts a change of mode must replace:
 * those not yet in the wanted mode that no other mount hides.
 */
#include "share/mount/mount_modes.h"

#include <algorithm>

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace korvadel {

ShareMode modeOf(const MountEntry& entry) {
  for (absl::string_view option : absl::StrSplit(entry.options, ',')) {
    if (option == "ro") return ShareMode::readOnly;
  }
  return ShareMode::writable;
}

ShareMode otherMode(ShareMode mode) {
  return mode == ShareMode::readOnly ? ShareMode::writable : ShareMode::readOnly;
}

bool isCovered(const MountTable& table, const MountEntry& entry) {
  // A mount sits right on `entry` when its parent is `entry` and its mount point is the same path;
  // each call scans the whole table.
  return std::any_of(table.begin(), table.end(), [&](const MountEntry& other) {
    return other.parentId == entry.mountId && other.mountPoint == entry.mountPoint;
  });
}

std::vector<const MountEntry*> mountsToChange(const MountTable& table,
                                              const std::vector<const MountEntry*>& mounts,
                                              ShareMode mode) {
  std::vector<const MountEntry*> change;
  for (const MountEntry* mount : mounts) {
    if (modeOf(*mount) != mode && !isCovered(table, *mount)) change.push_back(mount);
  }
  return change;
}

}  // namespace korvadel
