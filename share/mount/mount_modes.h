// The mode a share's mounts are in, told from the mount table, and which of
// them a change of mode has to replace.
#ifndef KORVADEL_SHARE_MOUNT_MOUNT_MODES_H_
#define KORVADEL_SHARE_MOUNT_MOUNT_MODES_H_

#include <vector>

#include "share/mount/mount_commands.h"
#include "share/mount/mount_table.h"

namespace korvadel {

// readOnly when "ro" is among the mount's options.
ShareMode modeOf(const MountEntry& entry);

ShareMode otherMode(ShareMode mode);

// True when another mount sits right on `entry`, at the same place: the
// one beneath is out of everyone's sight, so its mode does not matter.
bool isCovered(const MountTable& table, const MountEntry& entry);

// Those of `mounts`, entries of `table`, that are seen (not covered) and
// not in `mode`, in their order.
std::vector<const MountEntry*> mountsToChange(const MountTable& table,
                                              const std::vector<const MountEntry*>& mounts,
                                              ShareMode mode);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_MOUNT_MODES_H_
