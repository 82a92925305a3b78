// A share's mount made with the kernel's mount calls rather than the
// `mount` program, for shares whose writer does not own the data: the
// mount is cloned, detached, from the data folder, gets its flags (nosuid
// and nodev always, read-only for a read-only share, the owner mapping
// where the owners call for one) while no one can reach it yet, and only
// then is attached at the target. So a read-only share is read-only in
// every peer from its first moment, and no flag is ever changed on a mount
// someone sees (a change made after attaching would not reach the file
// manager's copy of it).
//
// Only the data folder's own mount is cloned, not the mounts below it, as
// the `mount --bind` of a plain share does: a share shows the data folder
// alone, and the mapping could not be set on a tree with a mount of a
// file system that cannot map below it.
#ifndef KORVADEL_SHARE_MOUNT_OWNER_MOUNT_H_
#define KORVADEL_SHARE_MOUNT_OWNER_MOUNT_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/mount/mount_commands.h"
#include "share/mount/share_owners.h"

namespace korvadel {

// Where a new mount goes at the target.
enum class Placement {
  // On the folder held by `target`, above whatever is mounted there.
  onTop,
  // Beneath the mount whose root `target` holds, the top one at its
  // place, so that the old mount can then be undone with the new one
  // already in its place and the share is never absent (kernelMountsBeneath
  // tells whether the kernel can).
  beneath,
};

// One share mount to make. The descriptors may be O_PATH.
struct OwnerMountRequest {
  int DataFolder = -1;
  std::string DataPath;  // for the log and messages
  int Target = -1;
  std::string TargetPath;  // for the log and messages
  ShareMode Mode = ShareMode::writable;
  Placement Where = Placement::onTop;
};

// What mountForOwners made.
struct MadeOwnerMount {
  // An idmapped mount; else one with nosuid and nodev but no mapping.
  bool Mapped = false;
  // Why it is not mapped, in English for the log; empty when mapped.
  std::string Why;
};

// Makes the mount that `owners` call for, which must not be plain:
//   mapped: an idmapped mount that shows owners.App as owners.Writer
//     (buildIdMap for the uid and for the gid), with nosuid and nodev,
//     announced by "SYSTEM: Mounting <data> -> <target> with owners mapped
//     (<app> seen as <writer>; nosuid,nodev[,ro])"; where the kernel or the
//     file system cannot map (cannotMapBecause), the unmapped mount
//     instead, after logging "Warning: cannot map the owners of <data>
//     for <target>: <why>; mounting it unmapped".
//   unmappedRootOwner: mountUnmapped.
// Returns what it made: Why is owners.Why for unmappedRootOwner, and the
// kernel's refusal for a fallback. Errors: FailedPrecondition for plain
// owners; mountMapped's that cannot be fallen back from, and
// mountUnmapped's; then nothing is mounted.
absl::StatusOr<MadeOwnerMount> mountForOwners(const OwnerMountRequest& request,
                                              const ShareOwners& owners);

// The idmapped mount alone, as mountForOwners makes it, without a
// fallback. Errors, nothing left mounted:
//   "mount failed: cannot make a user namespace: ..." (makeUserNamespace);
//   "mount failed: open_tree <data>: <cause>";
//   "mount failed: mount_setattr <data> (<flags>): <cause>";
//   "mount failed: move_mount <data> -> <target>[ (beneath)]: <cause>";
//   InvalidArgument from buildIdMap for an owner that is no one's.
absl::Status mountMapped(const OwnerMountRequest& request, const ShareOwners& owners);

// The mount with nosuid and nodev (and read-only for a read-only share)
// but no mapping, announced by "SYSTEM: Mounting <data> -> <target>
// (nosuid,nodev[,ro])". Errors as mountMapped's, but for the namespace.
absl::Status mountUnmapped(const OwnerMountRequest& request);

// Why the kernel cannot map here, when `error` (from mountMapped) says so:
// the user namespace could not be made (EINVAL, EPERM, ENOSYS, ENOSPC:
// "the kernel allows no more user namespaces", ...), or the mapping was
// refused for the mount (EINVAL: "the file system cannot map owners",
// EPERM, ENOSYS). Empty for any other error, which is not fallen back
// from: a fault must never quietly turn shares unmapped.
std::string cannotMapBecause(const absl::Status& error);

// True when `error` says that the kernel lacks the mount calls themselves
// (ENOSYS from open_tree, from mount_setattr without a mapping, or from
// move_mount): then only the `mount` program can make the share.
bool mountCallsMissing(const absl::Status& error);

// True when `error` (from mountForOwners, mountMapped or mountUnmapped with
// Placement::beneath) says that the kernel would not put the mount beneath
// the one at the target (EINVAL from move_mount: the target is not the top
// mount at its place, or how mounts propagate there forbids it); nothing
// was mounted, and the mount can still be made onTop.
bool refusedBeneath(const absl::Status& error);

// True when the kernel can attach a mount beneath another
// (MOVE_MOUNT_BENEATH, Linux 6.5 on). Asks it every time, with a call
// that changes nothing.
bool kernelMountsBeneath();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_OWNER_MOUNT_H_
