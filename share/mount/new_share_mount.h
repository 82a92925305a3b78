// A share's new mount of its data folder in a mode: the one place where a
// share's mount is made, whatever it is for (a share, a remount, a change
// of mode, the start's recovery or the swap of a busy copy), and made as
// the owners of the home and of the data folder call for (ShareOwners).
//
// When the two have the same owner, it is the plain bind shares always
// were, made with the `mount` program: made ready first and then put onto
// the target folder, so that where it replaces a mount, the old one is
// undone only once the new one stands ready, and a failure before that
// changes nothing the user sees. Otherwise it is made with the kernel's
// mount calls (mountForOwners: mapped, or unmapped with nosuid and nodev),
// in its mode from its first moment, when it is put in place; where the
// kernel can, it then goes beneath the mount it replaces, so that the share
// is never absent.
#ifndef KORVADEL_SHARE_MOUNT_NEW_SHARE_MOUNT_H_
#define KORVADEL_SHARE_MOUNT_NEW_SHARE_MOUNT_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"
#include "share/mount/opened_share.h"
#include "share/mount/owner_mount.h"
#include "share/mount/share_owners.h"
#include "share/mount/staged_mount.h"

namespace korvadel {

// When a new mount must stand ready.
enum class MountReadiness {
  // Only when it is put in place: a share onto an empty folder. A writable
  // plain one is then a plain bind of the data folder onto the target.
  onPlacing,
  // Before the mount it replaces is undone, whatever its mode.
  beforeReplacing,
};

class NewShareMount {
 public:
  // Makes ready a mount of `share`'s data folder in `mode` for `owners`.
  // For plain owners, a read-only one, and any made beforeReplacing, is a
  // StagedMount: made under the staging root, where no user reaches it, in
  // its mode from its first moment. For other owners nothing is made yet.
  // Errors: StagedMount::make's. `share` and `layout` must outlive the
  // value.
  static absl::StatusOr<NewShareMount> prepare(const MountLayout& layout, const OpenedShare& share,
                                               const ShareOwners& owners, ShareMode mode,
                                               MountReadiness readiness);

  // True when it can go beneath the mount it replaces (Placement::beneath):
  // it is made with the mount calls and the kernel mounts beneath.
  bool canGoBeneath() const;

  // Puts the mount onto the folder held by `target` (`where` onTop), or
  // beneath the mount whose root `target` holds (beneath, when
  // canGoBeneath), whose path `targetPath` names it in the log:
  //   plain owners: "mount --bind <source> -> <target>" for a plain bind,
  //     StagedMount::bindOnto's line for a staged one;
  //   others: mountForOwners's lines. Where the kernel lacks the mount
  //     calls (mountCallsMissing), the plain owners' way after "Warning:
  //     the kernel lacks the mount calls; mounting <source> -> <target>
  //     with the mount program, owners unmapped".
  // The mount reaches every peer of the mount the target lies on. Errors:
  // "mount failed: ..."; nothing is then mounted.
  absl::Status placeOnto(int target, const std::string& targetPath,
                         Placement where = Placement::onTop) const;

 private:
  NewShareMount(const MountLayout& layout, const OpenedShare& share, const ShareOwners& owners,
                ShareMode mode, std::optional<StagedMount> staged);

  // The plain owners' way: the staged mount, or a plain bind.
  absl::Status bindOnto(const StagedMount* staged, int target, const std::string& targetPath) const;

  const MountLayout* layout_;
  const OpenedShare* share_;
  ShareOwners owners_;
  ShareMode mode_;
  // Absent for a plain bind and for a mount made with the mount calls.
  std::optional<StagedMount> staged_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_NEW_SHARE_MOUNT_H_
