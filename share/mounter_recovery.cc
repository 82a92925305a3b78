// The Mounter at start and stop: one reading of the table, a plan from it,
// and then the plan carried out share by share.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "share/log/log.h"
#include "share/mount/home_walk.h"
#include "share/mount/staged_mount.h"
#include "share/mounter.h"

namespace korvadel {
namespace {

// The file manager runs in a container of its own and sees a share only
// when the mount event reaches it, which takes a homes mount that is
// shared with its peers. Said once at start, since nothing else shows it.
void logHomesPropagation(const MountLayout& layout, const absl::StatusOr<MountEntry>& homes) {
  if (!homes.ok()) {
    KLOG("Warning: cannot tell the mount propagation of %s: %s", layout.targetRoot,
         homes.status().message());
    return;
  }
  const std::string propagation = propagationOf(*homes);
  KLOG("Homes %s lie on mount %s, propagation: %s", layout.targetRoot, homes->mountPoint,
       propagation);
  if (!absl::StartsWith(propagation, "shared")) {
    KLOG(
        "Warning: the homes mount %s is not shared, so no mount event leaves this "
        "namespace: shares will not reach the file manager",
        homes->mountPoint);
  }
}

}  // namespace

void RestoreStop::stop() {
  stopped_ = true;
  absl::MutexLock wait(&mounting_);
}

void Mounter::recover(const ShareRecords& records, RestoreStop* stop) {
  const RecoveryPlan plan = planRecovery(layout_, records);
  clearStagingLeftovers(layout_, plan.stagingLeftovers);
  logHomesPropagation(layout_, plan.homesMount);
  sweep(plan, /*warnOfOthers=*/true);
  size_t restored = 0;
  for (const PlannedShare& share : plan.shares) {
    // Held while the share is mounted, so that a stop waits for it and
    // then finds it mounted, to undo it with the others.
    std::optional<absl::MutexLock> turn;
    if (stop != nullptr) {
      if (!stop->stopped_) turn.emplace(&stop->mounting_);
      if (stop->stopped_) {
        KLOG("Restore stopped by the stop signal: %d of %d shares not restored",
             plan.shares.size() - restored, plan.shares.size());
        return;
      }
    }
    ++restored;
    const SharePlace& place = share.place;
    // A copy left by an earlier run that is in use cannot be replaced; a
    // read-only record still wins over it, by detaching it.
    absl::Status mounted =
        shareFrom(place.uid, place.deployid, share.mode, BusyShare::detach, &plan);
    const bool ro = share.mode == ShareMode::readOnly;
    if (!mounted.ok()) {
      KLOG("Failed to restore mount for %s (uid: %s): %s", place.deployid, place.uid,
           mounted.message());
    } else {
      KLOG("Restored %smount for %s (uid: %s)", ro ? "read-only " : "", place.deployid, place.uid);
    }
  }
}

void Mounter::cleanUp(const std::map<std::string, std::string>& shares) {
  const RecoveryPlan plan = planRecovery(layout_, {.shares = shares, .readOnly = {}});
  for (const PlannedShare& share : plan.shares) {
    const SharePlace& place = share.place;
    // Nothing of the service stays mounted after it: a share in use is
    // detached.
    absl::Status unmounted =
        unshareFrom(place.uid, place.deployid, MountsToUndo::inHome, BusyShare::detach, &plan);
    if (!unmounted.ok()) {
      KLOG("Failed to unmount %s: %s", place.deployid, unmounted.message());
    } else {
      KLOG("Unmounted %s", place.deployid);
    }
  }
  // Said once, at start.
  sweep(plan, /*warnOfOthers=*/false);
}

void Mounter::sweep(const RecoveryPlan& plan, bool warnOfOthers) {
  if (!plan.unrecorded.ok()) {
    KLOG("Warning: cannot look for mounts that no share records: %s",
         plan.unrecorded.status().message());
    return;
  }
  if (warnOfOthers) {
    for (const HomeMount& mount : plan.unrecorded->elsewhere) {
      KLOG(
          "Warning: the data of %s is mounted at %s, but no share of it is recorded for %s; "
          "left as it is",
          mount.deployid, mount.mountPoint, mount.uid);
    }
  }
  for (const auto& [uid, deployid] : plan.unrecorded->atSharePlaces) {
    const SharePlace place = SharePlace::of(layout_, uid, deployid);
    absl::Status undone =
        unshareFrom(uid, deployid, MountsToUndo::atTarget, BusyShare::detach, &plan);
    if (undone.ok()) {
      KLOG("Undid the mount of %s at %s: no share of it is recorded for %s", deployid,
           place.targetPath, uid);
    } else {
      KLOG("Failed to undo the mount of %s at %s, which no share records for %s: %s", deployid,
           place.targetPath, uid, undone.message());
    }
  }
}

}  // namespace korvadel
