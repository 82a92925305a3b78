#include "share/mounter.h"

#include <map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/base/keyed_mutex.h"
#include "share/base/path_component.h"
#include "share/log/log.h"
#include "share/mount/home_walk.h"
#include "share/mount/located_share.h"
#include "share/mount/safe_dir.h"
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

// The share's mounts that are seen (not covered) and not in `mode`, in
// table order: those a change to `mode` replaces.
std::vector<const ShareMount*> mountsToChange(const TableMounts& now, ShareMode mode) {
  std::vector<const ShareMount*> change;
  for (const ShareMount& mount : now.mounts) {
    if (mount.mode != mode && !mount.covered) change.push_back(&mount);
  }
  return change;
}

// Puts a fresh mount of the data folder in `mode` in place of the share's
// mount `entry`: the new one is built under the staging root, the old one
// undone, and the new one bound onto the same folder. Both steps are mount
// events, which reach the file manager's copy of the share, where a
// remount would change the service's copy alone. The share is absent for
// that instant and never in the old mode after it. While something in the
// mount, or in a copy of it in another namespace, is in use, the kernel
// refuses to undo it, and nothing changes.
absl::Status replaceMount(const MountLayout& layout, const LocatedShare& share,
                          const ShareMount& mount, ShareMode mode, BusyShare busy) {
  const MountEntry& entry = *mount.entry;
  KORVADEL_ASSIGN_OR_RETURN(MountPointParent parent,
                            openMountPointParent(layout, share.uid, entry));
  KORVADEL_RETURN_IF_ERROR(openMountRoot(parent, entry, "mount failed").status());
  KORVADEL_ASSIGN_OR_RETURN(StagedMount staged, StagedMount::make(layout, share.dataFolder.get(),
                                                                  share.sourcePath, mode));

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
  }
  if (isBusy(undone)) {
    return absl::FailedPreconditionError(absl::StrFormat(
        "the share at %s is in use (a file or folder in it is open, here or in the file "
        "manager); nothing was changed",
        entry.mountPoint));
  }
  KORVADEL_RETURN_IF_ERROR(undone);

  // A plain folder of the user's again: reached without following a link.
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(parent.folder.get(), parent.name, entry.mountPoint, false);
  absl::Status bound = folder.ok() ? staged.bindOnto(folder->get(), entry.mountPoint)
                                   : targetOpenFailed(entry, folder.status());
  if (bound.ok()) return absl::OkStatus();
  // The share as it was, so that a failed change leaves it in its old mode
  // rather than gone.
  absl::StatusOr<StagedMount> old =
      StagedMount::make(layout, share.dataFolder.get(), share.sourcePath, mount.mode);
  absl::Status back = !folder.ok() ? folder.status()
                      : old.ok()   ? old->bindOnto(folder->get(), entry.mountPoint)
                                   : old.status();
  if (!back.ok()) {
    KLOG("Failed to put back the share at %s: %s", entry.mountPoint, back.message());
  }
  return bound;
}

// Brings every seen mount of the located share into `mode`. When one
// fails, those already changed are put back in the mode each had, so the
// share is left as it was.
absl::Status applyMode(const MountLayout& layout, const LocatedShare& share, ShareMode mode,
                       BusyShare busy) {
  // Mount point -> the mode it had.
  std::map<std::string, ShareMode> changed;
  for (const ShareMount* mount : mountsToChange(share.now, mode)) {
    absl::Status done = replaceMount(layout, share, *mount, mode, busy);
    if (done.ok()) {
      changed.emplace(mount->entry->mountPoint, mount->mode);
      continue;
    }
    if (changed.empty()) return done;
    // The changed mounts are new ones, known only from a new read.
    absl::StatusOr<TableMounts> now = readShareMounts(layout, share);
    if (!now.ok()) {
      KLOG("Failed to put back the mode of the share of %s: %s", share.deployid,
           now.status().message());
      return done;
    }
    for (const ShareMount& back : now->mounts) {
      auto before = changed.find(back.entry->mountPoint);
      if (before == changed.end() || back.covered || back.mode == before->second) continue;
      absl::Status undone = replaceMount(layout, share, back, before->second, BusyShare::refuse);
      if (!undone.ok()) {
        KLOG("Failed to put back the mode of %s: %s", back.entry->mountPoint, undone.message());
      }
    }
    return done;
  }
  return absl::OkStatus();
}

// Undoes the one mount `entry`, whose mount point lies strictly below
// `uid`'s home.
absl::Status unmountOne(const MountLayout& layout, const std::string& uid, const MountEntry& entry,
                        BusyShare busy) {
  KORVADEL_ASSIGN_OR_RETURN(MountPointParent parent, openMountPointParent(layout, uid, entry));
  // Checked and closed at once: a descriptor on the mount itself would
  // hold it busy.
  KORVADEL_RETURN_IF_ERROR(openMountRoot(parent, entry, "umount failed").status());

  // A mount point can be neither renamed nor removed, so its name inside
  // the held parent keeps naming the mount that was checked.
  absl::Status undone = unmountAt(parent.folder.get(), parent.name, entry.mountPoint);
  if (!isBusy(undone) || busy != BusyShare::detach) return undone;
  KLOG("The mount at %s is in use; it is detached and lives on only for the files open in it",
       entry.mountPoint);
  return detachAt(parent.folder.get(), parent.name, entry.mountPoint);
}

// Which of a share's mounts undoMounts undoes.
enum class MountsToUndo {
  inHome,    // every mount of the share under the user's home
  atTarget,  // only those at <home>/Korvadel/<deploy ID>
};

// Undoes the share's mounts that `which` names, top first, and then removes
// its empty target folder. Mounts stacked on one another come off one per
// round; the table is read again after each round. The caller holds the
// target's turn.
absl::Status undoMounts(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid, MountsToUndo which, BusyShare busy) {
  KORVADEL_ASSIGN_OR_RETURN(LocatedShare share,
                            locateShare(layout, uid, deployid, WithoutSourceRoot::mountsAtTarget));
  for (int round = 0;; ++round) {
    if (round > 0) {
      KORVADEL_ASSIGN_OR_RETURN(share.now, readShareMounts(layout, share));
    }
    std::vector<const MountEntry*> mounts;
    for (const ShareMount& mount : share.now.mounts) {
      if (which == MountsToUndo::inHome || mount.entry->mountPoint == share.targetPath) {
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
      absl::Status undone = unmountOne(layout, uid, **mount, busy);
      if (undone.ok()) {
        progress = true;
      } else if (firstError.ok()) {
        firstError = undone;
      }
    }
    if (!progress) return firstError;
  }
  removeTargetFolder(layout, uid, deployid);
  return absl::OkStatus();
}

}  // namespace

absl::Status mountApp(const MountLayout& layout, const std::string& uid,
                      const std::string& deployid, ShareMode mode, BusyShare busy) {
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  KeyedMutex::Lock turn =
      layout.targetTurns->lock(shareTargetPath(layout.targetRoot, uid, deployid));
  KORVADEL_ASSIGN_OR_RETURN(LocatedShare share,
                            locateShare(layout, uid, deployid, WithoutSourceRoot::dataMissing));
  // A mount of the data anywhere in the home is the share, even where the
  // user has moved it: a second one would be a mount no record tracks.
  if (!share.now.mounts.empty()) return applyMode(layout, share, mode, busy);

  absl::StatusOr<TargetDirs> target = openTarget(layout, uid, deployid, /*create=*/true);
  if (!target.ok()) {
    return prefixError(target.status(),
                       absl::StrCat("failed to create target directory ", share.targetPath));
  }
  // Whatever covers the folder already, nothing is stacked on it.
  if (isMountPoint(*target)) return absl::OkStatus();
  if (mode == ShareMode::readOnly) {
    KORVADEL_ASSIGN_OR_RETURN(StagedMount staged, StagedMount::make(layout, share.dataFolder.get(),
                                                                    share.sourcePath, mode));
    return staged.bindOnto(target->folder.get(), share.targetPath);
  }
  return bindMountAt(absl::StrFormat("mount --bind %s -> %s", share.sourcePath, share.targetPath),
                     share.dataFolder.get(), target->folder.get());
}

absl::Status setShareMode(const MountLayout& layout, const std::string& uid,
                          const std::string& deployid, ShareMode mode) {
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  KeyedMutex::Lock turn =
      layout.targetTurns->lock(shareTargetPath(layout.targetRoot, uid, deployid));
  // Without a source root no share's mounts can be told apart, nor a new
  // one made: a mode recorded now would be one that no mount has.
  KORVADEL_ASSIGN_OR_RETURN(LocatedShare share,
                            locateShare(layout, uid, deployid, WithoutSourceRoot::modeUnknown));
  if (mountsToChange(share.now, mode).empty()) return absl::OkStatus();
  // The new mounts are made of the data folder itself, checked as for a
  // share.
  KORVADEL_RETURN_IF_ERROR(openDataFolder(layout, share));
  return applyMode(layout, share, mode, BusyShare::refuse);
}

absl::Status unmountApp(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid, BusyShare busy) {
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  KeyedMutex::Lock turn =
      layout.targetTurns->lock(shareTargetPath(layout.targetRoot, uid, deployid));
  return undoMounts(layout, uid, deployid, MountsToUndo::inHome, busy);
}

absl::Status unmountAtTarget(const MountLayout& layout, const std::string& uid,
                             const std::string& deployid) {
  KORVADEL_RETURN_IF_ERROR(checkIds(uid, deployid));
  KeyedMutex::Lock turn =
      layout.targetTurns->lock(shareTargetPath(layout.targetRoot, uid, deployid));
  return undoMounts(layout, uid, deployid, MountsToUndo::atTarget, BusyShare::detach);
}

}  // namespace korvadel
