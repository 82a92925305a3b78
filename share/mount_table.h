// The mount table read once: the set of mount points it lists, so that a
// page can ask about many folders for the price of one read.
#ifndef KORVADEL_SHARE_MOUNT_TABLE_H_
#define KORVADEL_SHARE_MOUNT_TABLE_H_

#include <string>
#include <string_view>
#include <unordered_set>

namespace korvadel {

// Mount points as the kernel names them, with its escapes decoded.
using MountPoints = std::unordered_set<std::string>;

// Returns the mount point (second field) of every line of `text`, a table
// in the format of /proc/mounts. The kernel writes a blank, tab, line
// break and backslash in a path as "\040", "\011", "\012" and "\134"; these
// are decoded, any other backslash stays as it is. Lines with fewer than
// two fields are skipped.
MountPoints parseMountPoints(std::string_view text);

// parseMountPoints on one whole read of the file `table` (normally
// "/proc/mounts"). A table that cannot be read lists nothing: the caller
// then sees no folder as mounted. Takes no lock.
MountPoints readMountPoints(const std::string& table);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_TABLE_H_
