// Whether a share's mount as it stands is the one its owners now call for.
// The mount table says whether a mount maps owners ("idmapped") but not
// for whom, so that is told by what the mount shows: the data folder's
// root, owned by the application on disk, shows as the writer through a
// mount mapped for these owners, and as anyone else through one mapped
// for others (the map turns the application's owner into the writer it was
// made for, parks that writer, and leaves every other id as it is).
#ifndef KORVADEL_SHARE_MOUNT_OWNER_FIT_H_
#define KORVADEL_SHARE_MOUNT_OWNER_FIT_H_

#include <string>

#include "absl/status/statusor.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_owners.h"

namespace korvadel {

// True when whyNotForOwners looks at the mount's root for `entry` and
// `owners`.
bool needsRoot(const MountEntry& entry, const ShareOwners& owners);

// Empty when the share's mount `entry`, whose root `mountRoot` holds (an
// O_PATH descriptor will do; it is looked at only for an idmapped mount
// when the owners call for one, and may be -1 otherwise: needsRoot), is
// what `owners` call for; else why not, in English for the log:
//   plain: not idmapped ("it maps owners, though <owners.Why>");
//   unmappedRootOwner: not idmapped, with nosuid and nodev ("it maps
//     owners, though <owners.Why>"; "it lacks nosuid,nodev");
//   mapped: idmapped, its root showing as owners.Writer ("it does not map
//     owners"; "it shows the data folder, owned by <A>, as <seen> rather
//     than <W>: it was mapped for other owners").
// A mount that could not be mapped when it was made (unmapped with nosuid
// and nodev while the owners call for a mapping) does not fit either: the
// kernel or the file system may allow it now. Errors: the failing fstat of
// `mountRoot`, naming `entry`'s mount point.
absl::StatusOr<std::string> whyNotForOwners(const MountEntry& entry, int mountRoot,
                                            const ShareOwners& owners);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_OWNER_FIT_H_
