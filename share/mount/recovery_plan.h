// What the start (and the stop) finds in one reading of the mount table,
// sorted before anything is changed: the staging left-overs to undo, where
// the homes lie, the mounts that no record holds, and each recorded share's
// mounts, mounted already in its mode or not. The mounter acts on it.
#ifndef KORVADEL_SHARE_MOUNT_RECOVERY_PLAN_H_
#define KORVADEL_SHARE_MOUNT_RECOVERY_PLAN_H_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_reading.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_mounts.h"
#include "share/mount/share_place.h"

namespace korvadel {

// The share records as the start reads them: deploy ID -> user ID, and the
// deploy IDs recorded read-only.
struct ShareRecords {
  std::map<std::string, std::string> shares;
  std::set<std::string> readOnly;
};

// One recorded share, whose mounts the plan's reading holds
// (MountReading::snapshotOf): a share mounted already in its mode has none
// out of it, and nothing is run for it.
struct PlannedShare {
  SharePlace place;
  ShareMode mode = ShareMode::writable;
};

// Mounts of data under the homes that no record holds.
struct UnrecordedMounts {
  // At a share's place, <home>/<uid>/Korvadel/<deploy ID>, where only this
  // service mounts: left by a kill between a mount and its record. User
  // ID, deploy ID; each once.
  std::set<std::pair<std::string, std::string>> atSharePlaces;
  // Elsewhere in a home: perhaps not this service's.
  std::vector<HomeMount> elsewhere;
};

struct RecoveryPlan {
  // Mount points below the staging root, the top one first: left by a run
  // that ended between the steps of a read-only share. None when the table
  // could not be read.
  std::vector<std::string> stagingLeftovers;
  // The mount the homes lie on. Errors: the failing open or statx; the
  // table's; NotFound "mount <N> is not in <table>".
  absl::StatusOr<MountEntry> homesMount;
  // Errors: "cannot open source root <root>: <cause>" (not when there is
  // none); MountReading::homeMounts's.
  absl::StatusOr<UnrecordedMounts> unrecorded;
  // Every record, in the records' order.
  std::vector<PlannedShare> shares;
  // The one reading of the table, made with the source root held.
  MountReading reading;
};

// Opens the source root, reads the table once and sorts what it shows
// against `records`. Changes nothing.
RecoveryPlan planRecovery(const MountLayout& layout, const ShareRecords& records);

// The file manager runs in a container of its own and sees a share only
// when the mount event reaches it, which takes a homes mount that is shared
// with its peers; nothing but the start's log shows it. Logs "Homes
// <targetRoot> lie on mount <mount point>, propagation: <propagation>",
// with "Warning: the homes mount <mount point> is not shared, ..." when it
// is not, or "Warning: cannot tell the mount propagation of <targetRoot>:
// <cause>".
void logHomesPropagation(const MountLayout& layout, const RecoveryPlan& plan);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_RECOVERY_PLAN_H_
