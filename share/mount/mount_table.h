// The mount table as the kernel lists it in /proc/self/mountinfo: one entry
// per mount, every field kept and the kernel's escapes decoded. The one
// reader of the table in the service.
#ifndef KORVADEL_SHARE_MOUNT_MOUNT_TABLE_H_
#define KORVADEL_SHARE_MOUNT_MOUNT_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace korvadel {

// One line of the table. Paths are as the kernel names them, decoded.
struct MountEntry {
  uint64_t mountId = 0;
  uint64_t parentId = 0;
  // The device of the mounted filesystem.
  uint32_t major = 0;
  uint32_t minor = 0;
  // The mounted directory's path inside its filesystem: "/" for a whole
  // filesystem, the folder for a bind mount of one, with "//deleted"
  // appended when that folder has since been removed.
  std::string root;
  // Where it is mounted, as this process sees the tree.
  std::string mountPoint;
  std::string options;
  // "shared:N", "master:N", "propagate_from:N", "unbindable"; often none.
  std::vector<std::string> optionalFields;
  std::string fsType;
  std::string source;
  std::string superOptions;
};

// In the kernel's order: a mount comes after the mount it sits on.
using MountTable = std::vector<MountEntry>;

// True when "ro" is among the entry's options: nothing can be written
// through the mount.
bool isReadOnly(const MountEntry& entry);

// True when "idmapped" is among the entry's options: files show through
// the mount with owners mapped by its user namespace.
bool isIdmapped(const MountEntry& entry);

// True when "nosuid" and "nodev" are both among the entry's options: no
// setuid file runs as its owner and no device node opens through the mount.
bool isNosuidNodev(const MountEntry& entry);

// How mount and unmount events below `entry` travel, from its optional
// fields: "shared" (to and from its peers), "slave" (from its master only),
// "shared and slave", "private" or "unbindable".
std::string propagationOf(const MountEntry& entry);

// The mount table file every caller reads.
inline constexpr char mountInfoPath[] = "/proc/self/mountinfo";

// Returns one entry per well-formed line of `text`, a table in the format
// of /proc/<pid>/mountinfo. The kernel writes a blank, tab, line break and
// backslash inside a field as "\040", "\011", "\012" and "\134"; these are
// decoded in every text field, any other backslash stays as it is. A line
// that lacks a field, whose IDs or device are not numbers, or that has no
// "-" separator followed by three fields is skipped.
MountTable parseMountInfo(std::string_view text);

// parseMountInfo on one whole read of the file `path`. Errors: the read's
// error, naming the file. Takes no lock.
absl::StatusOr<MountTable> readMountInfo(const std::string& path = mountInfoPath);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_MOUNT_TABLE_H_
