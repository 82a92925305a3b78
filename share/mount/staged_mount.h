// A fresh mount of an application's data folder in the mode a share asks
// for, made under the staging root, where no user reaches it, and bound
// from there into a home.
//
// A share's mode is set this way, never by remounting the share itself: a
// remount changes one mount only and no peer hears of it, so the file
// manager's copy of the share would keep its old mode, while a new mount
// reaches every peer of the home with its flags. And a read-only share
// made this way is read-only from its first moment everywhere.
#ifndef KORVADEL_SHARE_MOUNT_STAGED_MOUNT_H_
#define KORVADEL_SHARE_MOUNT_STAGED_MOUNT_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"

namespace korvadel {

class StagedMount {
 public:
  // Binds the folder held by `dataFolder` onto a fresh folder
  // <stagingRoot>/stage-XXXXXX (logging "SYSTEM: Executing mount --bind
  // <dataPath> -> <stage>") and, for readOnly, makes that mount read-only
  // ("mount -o remount,bind,ro <stage>"). Errors, with nothing left staged:
  //   "mount failed: cannot open staging folder <root>: <cause>";
  //   "mount failed: mkdtemp <stage>: <cause>";
  //   the bind's "mount failed: ..." and the remount's "remount failed: ...".
  static absl::StatusOr<StagedMount> make(const MountLayout& layout, int dataFolder,
                                          const std::string& dataPath, ShareMode mode);

  StagedMount(StagedMount&& other) noexcept;
  StagedMount& operator=(StagedMount&&) = delete;
  // Undoes the staging mount ("umount <stage>") and removes its folder; a
  // failure is logged. What was bound from it stands on its own.
  ~StagedMount();

  // Binds the staged mount onto the folder held by `target`, whose path
  // `targetPath` names it in the log ("mount --bind <stage> -> <target>",
  // with " (read-only)" for a read-only one). Errors: "mount failed: ...".
  absl::Status bindOnto(int target, const std::string& targetPath) const;

 private:
  StagedMount(UniqueFd stagingRoot, std::string name, std::string path, ShareMode mode);

  UniqueFd stagingRoot_;
  std::string name_;  // of the stage folder in the staging root
  std::string path_;  // of the stage folder, for the log
  ShareMode mode_;
  bool mounted_ = false;
  UniqueFd mountRoot_;  // the staged mount's root once it is made
};

// Undoes `mountPoints`, mounts below layout.stagingRoot in the order given
// (the top one first), that a run ended between the steps of a read-only
// share left ("SYSTEM: Executing umount <stage>"; a failure is logged), and
// removes every empty folder in the staging root. The staging root is the
// service's own, so its paths are used as they are.
void clearStagingLeftovers(const MountLayout& layout, const std::vector<std::string>& mountPoints);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_STAGED_MOUNT_H_
