#include "share/mounter.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/base/path_component.h"
#include "share/log/log.h"
#include "share/mount/home_walk.h"
#include "share/mount/mount_reading.h"
#include "share/mount/new_share_mount.h"
#include "share/mount/owner_fit.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_owners.h"
#include "share/mount/staged_mount.h"

namespace korvadel {
namespace {

// Enough for any real nesting of mounts on one another; a mount that
// comes back every time is an error after that.
constexpr int maxUnmountRounds = 8;

// IDs become single path components (checkPathComponent), checked here
// again whatever the caller has checked, since they reach the file system.
absl::Status checkIds(const std::string& uid, const std::string& deployid) {
  KORVADEL_RETURN_IF_ERROR(checkPathComponent("user ID", uid));
  return checkPathComponent("deploy ID", deployid);
}

// The share's mounts from the plan's one reading, or from a reading of
// their own.
absl::StatusOr<ShareSnapshot> snapshotFrom(const MountLayout& layout, const RecoveryPlan* plan,
                                           const SharePlace& place, const UniqueFd* sourceRoot) {
  if (plan != nullptr) return plan->reading.snapshotOf(place);
  return MountReading::take(layout, sourceRoot).snapshotOf(place);
}

// A detached copy lives on, in no mount table, for whatever was open in
// it: a program whose folder is inside it keeps writing there through
// relative paths.
void logDetached(const std::string& mountPoint) {
  KLOG(
      "Files and folders opened in %s before it was detached may still be written until they "
      "are closed",
      mountPoint);
}

// Who writes through the share (the owner of the user's home, reached
// without following a link below the homes' root) and who owns its data.
absl::StatusOr<ShareOwners> ownersOf(const MountLayout& layout, const OpenedShare& share) {
  const SharePlace& place = share.place();
  absl::StatusOr<UniqueFd> root = openDirectory(layout.targetRoot, /*create=*/false);
  absl::StatusOr<UniqueFd> homeFolder =
      root.ok() ? openSubdirectory(root->get(), place.uid, place.home, false) : root.status();
  absl::StatusOr<ShareOwners> owners =
      homeFolder.ok()
          ? readOwners(homeFolder->get(), place.home, share.dataFolder(), place.sourcePath)
          : homeFolder.status();
  if (!owners.ok()) return prefixError(owners.status(), "mount failed: cannot read the owners");
  return owners;
}

// The covered share mount right beneath `top` at its place, if any.
const ShareMount* mountBeneath(const ShareSnapshot& now, const MountEntry& top) {
  for (const ShareMount& mount : now.mounts()) {
    if (mount.covered && mount.entry->mountId == top.parentId &&
        mount.entry->mountPoint == top.mountPoint) {
      return &mount;
    }
  }
  return nullptr;
}

// True when `mount` is made as a new mount in `mode` for `owners` would be,
// as far as its options tell.
bool madeAsFor(const ShareMount& mount, ShareMode mode, const ShareOwners& owners) {
  if (mount.mode != mode) return false;
  if (owners.Mapping == OwnerMapping::plain) return !isIdmapped(*mount.entry);
  return isIdmapped(*mount.entry) == (owners.Mapping == OwnerMapping::mapped) &&
         isNosuidNodev(*mount.entry);
}

// whyNotForOwners of `entry`, one of the share's mounts, its root reached
// from the home and checked by mount ID when it is needed.
absl::StatusOr<std::string> whyNotMadeFor(const MountLayout& layout, const SharePlace& place,
                                          const MountEntry& entry, const ShareOwners& owners) {
  if (!needsRoot(entry, owners)) return whyNotForOwners(entry, -1, owners);
  KORVADEL_ASSIGN_OR_RETURN(MountPointParent parent,
                            openMountPointParent(layout, place.uid, entry));
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd root, openMountRoot(parent, entry, "mount failed"));
  return whyNotForOwners(entry, root.get(), owners);
}

}  // namespace

Mounter::Mounter(MountLayout layout) : layout_(std::move(layout)) {}

void Mounter::tell(const SharePlace& place, const Changes& changes) {
  if (changes.detached) {
    layout_.detachedCopies->note(place.uid, place.deployid);
  } else if (changes.made) {
    layout_.detachedCopies->forget(place.uid, place.deployid);
  }
}

KeyedMutex::Lock Mounter::turnOf(const SharePlace& place) {
  return layout_.targetTurns->lock(place.targetPath);
}

absl::Status Mounter::share(const std::string& uid, const std::string& deployid, ShareMode mode,
                            BusyShare busy) {
  return shareFrom(uid, deployid, mode, busy, /*plan=*/nullptr);
}

absl::Status Mounter::shareFrom(const std::string& uid, const std::string& deployid, ShareMode mode,
                                BusyShare busy, const RecoveryPlan* plan) {
  const bool refit = plan != nullptr;
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  SharePlace place = SharePlace::of(layout_, uid, deployid);
  KeyedMutex::Lock turn = turnOf(place);
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd root, sourceRootToShare(layout_, place));
  KORVADEL_ASSIGN_OR_RETURN(OpenedShare share,
                            OpenedShare::open(layout_, std::move(place), std::move(root)));
  KORVADEL_ASSIGN_OR_RETURN(ShareSnapshot now,
                            snapshotFrom(layout_, plan, share.place(), &share.sourceRoot()));
  Changes changes;
  absl::Status done = shareOnto(share, now, mode, busy, refit, changes);
  tell(share.place(), changes);
  return done;
}

absl::Status Mounter::shareOnto(const OpenedShare& share, const ShareSnapshot& now, ShareMode mode,
                                BusyShare busy, bool refit, Changes& changes) {
  // A mount of the data anywhere in the home is the share, even where the
  // user has moved it: a second one would be a mount no record tracks.
  if (!now.empty()) {
    const bool inMode = now.outOf(mode).empty();
    if (inMode && !refit) return absl::OkStatus();
    absl::StatusOr<ShareOwners> owners = ownersOf(layout_, share);
    if (!owners.ok() && inMode) {
      // Shared in its mode: what stands still serves.
      KLOG("Warning: cannot tell whether the share at %s is made for its owners: %s",
           share.place().targetPath, owners.status().message());
      return absl::OkStatus();
    }
    if (!owners.ok()) return owners.status();
    KORVADEL_RETURN_IF_ERROR(applyMode(share, *owners, now, mode, busy, changes));
    if (refit) refitOwners(share, *owners, now, mode, changes);
    return absl::OkStatus();
  }

  const SharePlace& place = share.place();
  absl::StatusOr<TargetDirs> target = openTarget(layout_, place.uid, place.deployid, true);
  if (!target.ok()) {
    return prefixError(target.status(),
                       absl::StrCat("failed to create target directory ", place.targetPath));
  }
  // Whatever covers the folder already, nothing is stacked on it.
  if (isMountPoint(*target)) return absl::OkStatus();
  KORVADEL_ASSIGN_OR_RETURN(const ShareOwners owners, ownersOf(layout_, share));
  KORVADEL_ASSIGN_OR_RETURN(
      NewShareMount mount,
      NewShareMount::prepare(layout_, share, owners, mode, MountReadiness::onPlacing));
  KORVADEL_RETURN_IF_ERROR(mount.placeOnto(target->folder.get(), place.targetPath));
  changes.made = true;
  return absl::OkStatus();
}

absl::Status Mounter::changeMode(const std::string& uid, const std::string& deployid,
                                 ShareMode mode) {
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  SharePlace place = SharePlace::of(layout_, uid, deployid);
  KeyedMutex::Lock turn = turnOf(place);
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd root, sourceRootToChangeMode(layout_, place));
  KORVADEL_ASSIGN_OR_RETURN(ShareSnapshot now,
                            MountReading::take(layout_, &root).snapshotOf(place));
  if (now.outOf(mode).empty()) return absl::OkStatus();
  // The new mounts are made of the data folder itself, checked as for a
  // share.
  KORVADEL_ASSIGN_OR_RETURN(OpenedShare share,
                            OpenedShare::open(layout_, std::move(place), std::move(root)));
  KORVADEL_ASSIGN_OR_RETURN(const ShareOwners owners, ownersOf(layout_, share));
  Changes changes;
  absl::Status done = applyMode(share, owners, now, mode, BusyShare::refuse, changes);
  tell(share.place(), changes);
  return done;
}

// Puts a fresh mount of the data folder in `mode`, made as `owners` call
// for, in place of the share's mount `entry`. Both steps are mount events,
// which reach the file manager's copy of the share, where a remount would
// change the service's copy alone. Where the new mount can go beneath the
// old one, it does so first and the old one is then undone: the share is
// never absent. Otherwise the new one is made ready, the old one undone,
// and the new one put onto the same folder: the share is absent for that
// instant. It is never in the old mode after it. While something in the
// mount, or in a copy of it in another namespace, is in use, the kernel
// refuses to undo it, and nothing the user sees changes.
absl::Status Mounter::replaceMount(const OpenedShare& share, const ShareOwners& owners,
                                   const ShareSnapshot& now, const ShareMount& mount,
                                   ShareMode mode, BusyShare busy, Changes& changes) {
  const MountEntry& entry = *mount.entry;
  KORVADEL_ASSIGN_OR_RETURN(MountPointParent parent,
                            openMountPointParent(layout_, share.place().uid, entry));
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd oldRoot, openMountRoot(parent, entry, "mount failed"));
  KORVADEL_ASSIGN_OR_RETURN(
      NewShareMount fresh,
      NewShareMount::prepare(layout_, share, owners, mode, MountReadiness::beforeReplacing));
  bool beneath = fresh.canGoBeneath();
  if (beneath) {
    // A change refused while the share was in use left its new mount
    // beneath the old one, out of sight: that one serves.
    const ShareMount* under = mountBeneath(now, entry);
    if (under == nullptr || !madeAsFor(*under, mode, owners)) {
      absl::Status placed = fresh.placeOnto(oldRoot.get(), entry.mountPoint, Placement::beneath);
      if (refusedBeneath(placed)) {
        KLOG("Warning: cannot mount beneath the share at %s (%s); it is undone first instead",
             entry.mountPoint, placed.message());
        beneath = false;
      } else if (!placed.ok()) {
        return placed;
      }
    }
  }
  // A descriptor on the mount would hold it busy.
  oldRoot.reset();

  // A mount point can be neither renamed nor removed, so its name inside
  // the held parent still names the mount that was checked.
  absl::Status undone = unmountAt(parent.folder.get(), parent.name, entry.mountPoint);
  if (isBusy(undone) && busy == BusyShare::detach && mode == ShareMode::readOnly) {
    // Detached, the old mount lives on only for what is open in it; every
    // new open finds the read-only one.
    KLOG(
        "The share at %s is in use; its %s mount is detached and lives on only for the files "
        "open in it",
        entry.mountPoint, mount.mode == ShareMode::readOnly ? "read-only" : "writable");
    undone = detachAt(parent.folder.get(), parent.name, entry.mountPoint);
    if (undone.ok()) {
      logDetached(entry.mountPoint);
      changes.detached = true;
    }
  }
  if (isBusy(undone)) {
    // A new mount put beneath stays there, out of everyone's sight, for
    // the next change to find (mountBeneath) or an unshare to undo.
    return absl::FailedPreconditionError(absl::StrFormat(
        "the share at %s is in use (a file or folder in it is open, here or in the file "
        "manager); nothing was changed",
        entry.mountPoint));
  }
  KORVADEL_RETURN_IF_ERROR(undone);
  changes.made = true;
  if (beneath) return absl::OkStatus();

  // A plain folder of the user's again: reached without following a link.
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(parent.folder.get(), parent.name, entry.mountPoint, false);
  absl::Status placed = folder.ok() ? fresh.placeOnto(folder->get(), entry.mountPoint)
                                    : targetOpenFailed(entry, folder.status());
  if (placed.ok()) return absl::OkStatus();
  // The share as it was, so that a failed change leaves it in its old mode
  // rather than gone.
  absl::StatusOr<NewShareMount> old =
      NewShareMount::prepare(layout_, share, owners, mount.mode, MountReadiness::beforeReplacing);
  absl::Status back = !folder.ok() ? folder.status()
                      : old.ok()   ? old->placeOnto(folder->get(), entry.mountPoint)
                                   : old.status();
  if (!back.ok()) {
    KLOG("Failed to put back the share at %s: %s", entry.mountPoint, back.message());
  }
  return placed;
}

// At start, a mount in its mode may still be made for other owners than
// the folders now have: by an older build that made only plain binds, or
// before the home or the data changed hands. It is replaced, but never
// detached: a copy in use keeps serving until its next change.
void Mounter::refitOwners(const OpenedShare& share, const ShareOwners& owners,
                          const ShareSnapshot& now, ShareMode mode, Changes& changes) {
  for (const ShareMount& mount : now.mounts()) {
    if (mount.covered || mount.mode != mode) continue;
    const MountEntry& entry = *mount.entry;
    absl::StatusOr<std::string> why = whyNotMadeFor(layout_, share.place(), entry, owners);
    if (!why.ok()) {
      KLOG("Warning: cannot tell whether the mount at %s is made for its owners: %s",
           entry.mountPoint, why.status().message());
      continue;
    }
    if (why->empty()) continue;
    KLOG("The mount at %s is not made as its owners call for (%s); replacing it", entry.mountPoint,
         *why);
    absl::Status replaced =
        replaceMount(share, owners, now, mount, mode, BusyShare::refuse, changes);
    if (!replaced.ok()) {
      KLOG("Warning: the mount at %s stays as it is: %s", entry.mountPoint, replaced.message());
    }
  }
}

absl::Status Mounter::applyMode(const OpenedShare& share, const ShareOwners& owners,
                                const ShareSnapshot& now, ShareMode mode, BusyShare busy,
                                Changes& changes) {
  // Mount point -> the mode it had.
  std::map<std::string, ShareMode> changed;
  for (const ShareMount* mount : now.outOf(mode)) {
    absl::Status done = replaceMount(share, owners, now, *mount, mode, busy, changes);
    if (done.ok()) {
      changed.emplace(mount->entry->mountPoint, mount->mode);
      continue;
    }
    if (changed.empty()) return done;
    // The changed mounts are new ones, known only from a new reading.
    absl::StatusOr<ShareSnapshot> after =
        MountReading::take(layout_, &share.sourceRoot()).snapshotOf(share.place());
    if (!after.ok()) {
      KLOG("Failed to put back the mode of the share of %s: %s", share.place().deployid,
           after.status().message());
      return done;
    }
    for (const ShareMount& back : after->mounts()) {
      auto before = changed.find(back.entry->mountPoint);
      if (before == changed.end() || back.covered || back.mode == before->second) continue;
      absl::Status undone =
          replaceMount(share, owners, *after, back, before->second, BusyShare::refuse, changes);
      if (!undone.ok()) {
        KLOG("Failed to put back the mode of %s: %s", back.entry->mountPoint, undone.message());
      }
    }
    return done;
  }
  return absl::OkStatus();
}

absl::Status Mounter::unshare(const std::string& uid, const std::string& deployid, BusyShare busy) {
  return unshareFrom(uid, deployid, MountsToUndo::inHome, busy, /*plan=*/nullptr);
}

absl::Status Mounter::unshareFrom(const std::string& uid, const std::string& deployid,
                                  MountsToUndo which, BusyShare busy, const RecoveryPlan* plan) {
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  const SharePlace place = SharePlace::of(layout_, uid, deployid);
  KeyedMutex::Lock turn = turnOf(place);
  KORVADEL_ASSIGN_OR_RETURN(std::optional<UniqueFd> root, sourceRootToUnshare(layout_));
  const UniqueFd* held = root ? &*root : nullptr;
  KORVADEL_ASSIGN_OR_RETURN(ShareSnapshot now, snapshotFrom(layout_, plan, place, held));
  Changes changes;
  absl::Status done = undoMounts(place, now, held, which, busy, changes);
  tell(place, changes);
  return done;
}

// Undoes the one mount `entry`, whose mount point lies strictly below the
// home.
absl::Status Mounter::unmountOne(const SharePlace& place, const MountEntry& entry, BusyShare busy,
                                 Changes& changes) {
  KORVADEL_ASSIGN_OR_RETURN(MountPointParent parent,
                            openMountPointParent(layout_, place.uid, entry));
  // Checked and closed at once: a descriptor on the mount itself would
  // hold it busy.
  KORVADEL_RETURN_IF_ERROR(openMountRoot(parent, entry, "umount failed").status());

  // A mount point can be neither renamed nor removed, so its name inside
  // the held parent keeps naming the mount that was checked.
  absl::Status undone = unmountAt(parent.folder.get(), parent.name, entry.mountPoint);
  if (isBusy(undone) && busy == BusyShare::detach) {
    KLOG("The mount at %s is in use; it is detached and lives on only for the files open in it",
         entry.mountPoint);
    undone = detachAt(parent.folder.get(), parent.name, entry.mountPoint);
    if (undone.ok()) {
      logDetached(entry.mountPoint);
      changes.detached = true;
    }
  }
  if (undone.ok()) changes.made = true;
  return undone;
}

// Mounts stacked on one another come off one per round; the table is read
// again after each round, to see what the round left.
absl::Status Mounter::undoMounts(const SharePlace& place, const ShareSnapshot& first,
                                 const UniqueFd* sourceRoot, MountsToUndo which, BusyShare busy,
                                 Changes& changes) {
  ShareSnapshot now = first;
  for (int round = 0;; ++round) {
    if (round > 0) {
      KORVADEL_ASSIGN_OR_RETURN(now, MountReading::take(layout_, sourceRoot).snapshotOf(place));
    }
    std::vector<const MountEntry*> mounts;
    for (const ShareMount& mount : now.mounts()) {
      if (which == MountsToUndo::inHome || mount.entry->mountPoint == place.targetPath) {
        mounts.push_back(mount.entry);
      }
    }
    if (mounts.empty()) break;
    if (round == maxUnmountRounds) {
      return absl::FailedPreconditionError(
          absl::StrFormat("umount failed: %s is still mounted after %d rounds",
                          mounts.front()->mountPoint, maxUnmountRounds));
    }
    bool progress = false;
    absl::Status firstError;
    for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
      absl::Status undone = unmountOne(place, **mount, busy, changes);
      if (undone.ok()) {
        progress = true;
      } else if (firstError.ok()) {
        firstError = undone;
      }
    }
    if (!progress) return firstError;
  }
  removeTargetFolder(layout_, place.uid, place.deployid);
  return absl::OkStatus();
}

void RestoreStop::stop() {
  stopped_ = true;
  absl::MutexLock wait(&mounting_);
}

void Mounter::recover(const ShareRecords& records, RestoreStop* stop) {
  const RecoveryPlan plan = planRecovery(layout_, records);
  clearStagingLeftovers(layout_, plan.stagingLeftovers);
  logHomesPropagation(layout_, plan);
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

absl::Status mountApp(const MountLayout& layout, const std::string& uid,
                      const std::string& deployid, ShareMode mode, BusyShare busy) {
  return Mounter(layout).share(uid, deployid, mode, busy);
}

absl::Status setShareMode(const MountLayout& layout, const std::string& uid,
                          const std::string& deployid, ShareMode mode) {
  return Mounter(layout).changeMode(uid, deployid, mode);
}

absl::Status unmountApp(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid, BusyShare busy) {
  return Mounter(layout).unshare(uid, deployid, busy);
}

}  // namespace korvadel
