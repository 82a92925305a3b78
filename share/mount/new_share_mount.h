// A share's new mount of its data folder in a mode: the one place where a
// share's mount is made, whatever it is for (a share, a remount, a change
// of mode, the start's recovery or the swap of a busy copy). It is made
// ready first and then put onto the target folder, so that where it
// replaces a mount, the old one is undone only once the new one stands
// ready, and a failure before that changes nothing the user sees.
#ifndef KORVADEL_SHARE_MOUNT_NEW_SHARE_MOUNT_H_
#define KORVADEL_SHARE_MOUNT_NEW_SHARE_MOUNT_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"
#include "share/mount/opened_share.h"
#include "share/mount/staged_mount.h"

namespace korvadel {

// When a new mount must stand ready.
enum class MountReadiness {
  // Only when it is put in place: a share onto an empty folder. A writable
  // one is then a plain bind of the data folder onto the target.
  onPlacing,
  // Before the mount it replaces is undone, whatever its mode.
  beforeReplacing,
};

class NewShareMount {
 public:
  // Makes ready a mount of `share`'s data folder in `mode`. A read-only
  // one, and any made beforeReplacing, is a StagedMount: made under the
  // staging root, where no user reaches it, in its mode from its first
  // moment. Errors: StagedMount::make's. `share` must outlive the value.
  static absl::StatusOr<NewShareMount> prepare(const MountLayout& layout, const OpenedShare& share,
                                               ShareMode mode, MountReadiness readiness);

  // Puts the mount onto the folder held by `target`, whose path
  // `targetPath` names it in the log: "mount --bind <source> -> <target>"
  // for a plain bind, StagedMount::bindOnto's line for a staged one. The
  // mount reaches every peer of the mount the target lies on. Errors:
  // "mount failed: ...".
  absl::Status placeOnto(int target, const std::string& targetPath) const;

 private:
  NewShareMount(const OpenedShare& share, std::optional<StagedMount> staged);

  const OpenedShare* share_;
  // Absent for a plain bind.
  std::optional<StagedMount> staged_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_NEW_SHARE_MOUNT_H_
