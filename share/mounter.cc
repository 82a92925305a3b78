#include "share/mounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "share/base/keyed_mutex.h"
#include "share/base/path_component.h"
#include "share/log/log.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_table.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_mounts.h"
#include "share/mount/staged_mount.h"

namespace korvadel {
namespace {

// IDs become single path components (checkPathComponent), checked here
// again whatever the caller has checked, since they reach the file system.
absl::Status checkIds(const std::string& uid, const std::string& deployid) {
  absl::Status status = checkPathComponent("user ID", uid);
  if (status.ok()) status = checkPathComponent("deploy ID", deployid);
  return status;
}

std::string targetPathOf(const MountLayout& layout, const std::string& uid,
                         const std::string& deployid) {
  return shareTargetPath(layout.targetRoot, uid, deployid);
}

std::string homePathOf(const MountLayout& layout, const std::string& uid) {
  return layout.targetRoot + "/" + uid;
}

// Enough for any real nesting of mounts on one another; a mount that
// comes back every time is an error after that.
constexpr int maxUnmountRounds = 8;

// The application's data folder, opened from a descriptor of the source
// root without following a link at its own entry, so that what is checked
// here is what gets mounted.
struct SourceDirs {
  UniqueFd root;
  UniqueFd folder;
};

// The platform may list the service itself, with /tovapp/var as its data
// folder, or a folder bound from one that holds it: shared, the state files
// would be the user's to rewrite, and with them every other user's shares.
// So a data folder that is the service's folder or any folder above it,
// known by device and inode whatever its path, is never mounted.
absl::Status checkNotServiceDir(const MountLayout& layout, int folder,
                                const std::string& sourcePath) {
  struct stat shown;
  if (::fstat(folder, &shown) != 0) return absl::ErrnoToStatus(errno, "stat " + sourcePath);
  for (std::string dir = layout.serviceDir; !dir.empty();) {
    struct stat own;
    if (::stat(dir.c_str(), &own) == 0 && own.st_dev == shown.st_dev &&
        own.st_ino == shown.st_ino) {
      return absl::FailedPreconditionError(
          dir == layout.serviceDir
              ? absl::StrFormat("source path %s is the service data folder %s; it is never shared",
                                sourcePath, dir)
              : absl::StrFormat("source path %s is %s, which holds the service data folder %s; "
                                "it is never shared",
                                sourcePath, dir, layout.serviceDir));
    }
    if (dir == "/") break;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return absl::OkStatus();
}

absl::StatusOr<SourceDirs> openSource(const MountLayout& layout, const std::string& deployid,
                                      const std::string& sourcePath) {
  const auto missing = [&] {
    return absl::NotFoundError(absl::StrFormat("source path does not exist: %s", sourcePath));
  };
  absl::StatusOr<UniqueFd> root = openDirectory(layout.sourceRoot, /*create=*/false);
  if (absl::IsNotFound(root.status())) return missing();
  if (!root.ok()) {
    return absl::Status(root.status().code(), absl::StrFormat("cannot open source path %s: %s",
                                                              sourcePath, root.status().message()));
  }
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(root->get(), deployid, sourcePath, /*create=*/false);
  if (absl::IsNotFound(folder.status())) return missing();
  if (absl::IsFailedPrecondition(folder.status())) {
    // "<source> is a symbolic link", "<source> is not a directory".
    return absl::FailedPreconditionError(absl::StrCat("source path ", folder.status().message()));
  }
  if (!folder.ok()) {
    return absl::Status(
        folder.status().code(),
        absl::StrFormat("cannot open source path %s: %s", sourcePath, folder.status().message()));
  }
  if (absl::Status own = checkNotServiceDir(layout, folder->get(), sourcePath); !own.ok()) {
    return own;
  }
  return SourceDirs{std::move(*root), std::move(*folder)};
}

// The source root, held to find the data folders' mounts by; NotFound,
// unchanged, when it is missing (then no data folder can be mounted).
absl::StatusOr<UniqueFd> openSourceRoot(const MountLayout& layout) {
  absl::StatusOr<UniqueFd> root = openDirectory(layout.sourceRoot, /*create=*/false);
  if (root.ok() || absl::IsNotFound(root.status())) return root;
  return absl::Status(root.status().code(),
                      absl::StrFormat("cannot open source root %s: %s", layout.sourceRoot,
                                      root.status().message()));
}

absl::StatusOr<MountTable> readTable(const MountLayout& layout) {
  absl::StatusOr<MountTable> table = readMountInfo(layout.mountTable);
  if (!table.ok()) {
    return absl::Status(table.status().code(),
                        absl::StrFormat("failed to read mount table %s: %s", layout.mountTable,
                                        table.status().message()));
  }
  return table;
}

// The mounts of `deployid`'s data folder under `uid`'s home in `table`;
// `sourceRoot` holds the source root.
absl::StatusOr<std::vector<const MountEntry*>> shareMounts(const MountLayout& layout,
                                                           int sourceRoot, const MountTable& table,
                                                           const std::string& uid,
                                                           const std::string& deployid) {
  absl::StatusOr<DataFolders> folders = DataFolders::find(sourceRoot, table);
  if (!folders.ok()) {
    return absl::Status(folders.status().code(),
                        absl::StrFormat("cannot find %s in the mount table: %s", layout.sourceRoot,
                                        folders.status().message()));
  }
  return mountsBelow(table, folders->sourceOf(deployid), homePathOf(layout, uid));
}

// The user's home and Korvadel folder, reached without following any link
// below the target root.
absl::StatusOr<UniqueFd> openShareFolder(const MountLayout& layout, const std::string& uid,
                                         bool create) {
  absl::StatusOr<UniqueFd> root = openDirectory(layout.targetRoot, create);
  if (!root.ok()) return root.status();
  const std::string homePath = homePathOf(layout, uid);
  absl::StatusOr<UniqueFd> home = openSubdirectory(root->get(), uid, homePath, create);
  if (!home.ok()) return home.status();
  return openSubdirectory(home->get(), shareFolderName, homePath + "/" + shareFolderName, create);
}

// The user's Korvadel folder and the share's folder inside it.
struct TargetDirs {
  UniqueFd shareFolder;
  UniqueFd folder;
};

absl::StatusOr<TargetDirs> openTarget(const MountLayout& layout, const std::string& uid,
                                      const std::string& deployid, bool create) {
  absl::StatusOr<UniqueFd> share = openShareFolder(layout, uid, create);
  if (!share.ok()) return share.status();
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(share->get(), deployid, targetPathOf(layout, uid, deployid), create);
  if (!folder.ok()) return folder.status();
  return TargetDirs{std::move(*share), std::move(*folder)};
}

// A folder is a mount point when it lies on another mount than its parent.
// When that cannot be told, it is taken as not one: the mount is then
// attempted and the table check before it has already ruled out a share.
bool isMountPoint(const TargetDirs& target) {
  absl::StatusOr<uint64_t> folder = mountIdOf(target.folder.get());
  absl::StatusOr<uint64_t> parent = mountIdOf(target.shareFolder.get());
  return folder.ok() && parent.ok() && *folder != *parent;
}

// The folder in which `entry`'s mount point lies, reached from `uid`'s
// home without following a link, and the mount point's name in it.
struct MountPointParent {
  UniqueFd folder;
  std::string name;
};

absl::Status openFailed(const MountEntry& entry, const absl::Status& cause) {
  return absl::Status(cause.code(), absl::StrFormat("failed to open target directory %s: %s",
                                                    entry.mountPoint, cause.message()));
}

absl::StatusOr<MountPointParent> openMountPointParent(const MountLayout& layout,
                                                      const std::string& uid,
                                                      const MountEntry& entry) {
  const std::string homePath = homePathOf(layout, uid);
  absl::StatusOr<UniqueFd> root = openDirectory(layout.targetRoot, /*create=*/false);
  if (!root.ok()) return openFailed(entry, root.status());
  absl::StatusOr<UniqueFd> parent = openSubdirectory(root->get(), uid, homePath, false);
  if (!parent.ok()) return openFailed(entry, parent.status());

  std::vector<std::string> names =
      absl::StrSplit(absl::string_view(entry.mountPoint).substr(homePath.size() + 1), '/');
  std::string path = homePath;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    path += "/" + names[i];
    parent = openSubdirectory(parent->get(), names[i], path, false);
    if (!parent.ok()) return openFailed(entry, parent.status());
  }
  return MountPointParent{std::move(*parent), std::move(names.back())};
}

// Opens the root of `entry`'s mount from the folder it lies in. The mount
// ID of what is reached must be the entry's: a path the user changed in the
// meantime leads nowhere else. `failure` begins the message of a mismatch.
absl::StatusOr<UniqueFd> openMountRoot(const MountPointParent& parent, const MountEntry& entry,
                                       const char* failure) {
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(parent.folder.get(), parent.name, entry.mountPoint, false);
  if (!folder.ok()) return openFailed(entry, folder.status());
  absl::StatusOr<uint64_t> id = mountIdOf(folder->get());
  if (!id.ok()) return openFailed(entry, id.status());
  if (*id != entry.mountId) {
    return absl::FailedPreconditionError(
        absl::StrFormat("%s: %s holds mount %d, not the share's mount %d", failure,
                        entry.mountPoint, *id, entry.mountId));
  }
  return folder;
}

// Undoes the one mount `entry`, whose mount point lies strictly below
// `uid`'s home.
absl::Status unmountOne(const MountLayout& layout, const std::string& uid, const MountEntry& entry,
                        BusyShare busy) {
  absl::StatusOr<MountPointParent> parent = openMountPointParent(layout, uid, entry);
  if (!parent.ok()) return parent.status();
  // Checked and closed at once: a descriptor on the mount itself would
  // hold it busy.
  if (absl::Status checked = openMountRoot(*parent, entry, "umount failed").status();
      !checked.ok()) {
    return checked;
  }

  // A mount point can be neither renamed nor removed, so its name inside
  // the held parent keeps naming the mount that was checked.
  absl::Status undone = unmountAt(parent->folder.get(), parent->name, entry.mountPoint);
  if (!isBusy(undone) || busy != BusyShare::detach) return undone;
  KLOG("The mount at %s is in use; it is detached and lives on only for the files open in it",
       entry.mountPoint);
  return detachAt(parent->folder.get(), parent->name, entry.mountPoint);
}

bool isReadOnlyMount(const MountEntry& entry) {
  for (absl::string_view option : absl::StrSplit(entry.options, ',')) {
    if (option == "ro") return true;
  }
  return false;
}

ShareMode modeOf(const MountEntry& entry) {
  return isReadOnlyMount(entry) ? ShareMode::readOnly : ShareMode::writable;
}

ShareMode otherMode(ShareMode mode) {
  return mode == ShareMode::readOnly ? ShareMode::writable : ShareMode::readOnly;
}

// True when another mount sits right on `entry`, at the same place: the
// one beneath is out of everyone's sight, so its mode does not matter.
bool isCovered(const MountTable& table, const MountEntry& entry) {
  return std::any_of(table.begin(), table.end(), [&](const MountEntry& other) {
    return other.parentId == entry.mountId && other.mountPoint == entry.mountPoint;
  });
}

// The share's mounts that are seen and not in `mode`.
std::vector<const MountEntry*> mountsToChange(const MountTable& table,
                                              const std::vector<const MountEntry*>& mounts,
                                              ShareMode mode) {
  std::vector<const MountEntry*> change;
  for (const MountEntry* mount : mounts) {
    if (modeOf(*mount) != mode && !isCovered(table, *mount)) change.push_back(mount);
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
absl::Status replaceMount(const MountLayout& layout, const std::string& uid,
                          const SourceDirs& source, const std::string& sourcePath,
                          const MountEntry& entry, ShareMode mode, BusyShare busy) {
  absl::StatusOr<MountPointParent> parent = openMountPointParent(layout, uid, entry);
  if (!parent.ok()) return parent.status();
  if (absl::Status checked = openMountRoot(*parent, entry, "mount failed").status();
      !checked.ok()) {
    return checked;
  }
  absl::StatusOr<StagedMount> staged =
      StagedMount::make(layout, source.folder.get(), sourcePath, mode);
  if (!staged.ok()) return staged.status();

  // A mount point can be neither renamed nor removed, so its name inside
  // the held parent still names the mount that was checked.
  absl::Status undone = unmountAt(parent->folder.get(), parent->name, entry.mountPoint);
  if (isBusy(undone) && busy == BusyShare::detach && mode == ShareMode::readOnly) {
    // Detached, the old mount lives on only for what is open in it; every
    // new open finds the read-only one.
    KLOG(
        "The share at %s is in use; its %s mount is detached and lives on only for the files "
        "open in it",
        entry.mountPoint, modeOf(entry) == ShareMode::readOnly ? "read-only" : "writable");
    undone = detachAt(parent->folder.get(), parent->name, entry.mountPoint);
  }
  if (isBusy(undone)) {
    return absl::FailedPreconditionError(absl::StrFormat(
        "the share at %s is in use (a file or folder in it is open, here or in the file "
        "manager); nothing was changed",
        entry.mountPoint));
  }
  if (!undone.ok()) return undone;

  // A plain folder of the user's again: reached without following a link.
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(parent->folder.get(), parent->name, entry.mountPoint, false);
  absl::Status bound = folder.ok() ? staged->bindOnto(folder->get(), entry.mountPoint)
                                   : openFailed(entry, folder.status());
  if (bound.ok()) return absl::OkStatus();
  // The share as it was, so that a failed change leaves it in its old mode
  // rather than gone.
  absl::StatusOr<StagedMount> old =
      StagedMount::make(layout, source.folder.get(), sourcePath, modeOf(entry));
  absl::Status back = !folder.ok() ? folder.status()
                      : old.ok()   ? old->bindOnto(folder->get(), entry.mountPoint)
                                   : old.status();
  if (!back.ok()) {
    KLOG("Failed to put back the share at %s: %s", entry.mountPoint, back.message());
  }
  return bound;
}

// Brings every seen mount of the share of `deployid` under `uid`'s home
// into `mode`, `table` being the mount table that `mounts` come from. When
// one fails, those already changed are changed back, so the share is left
// as it was.
absl::Status applyMode(const MountLayout& layout, const std::string& uid,
                       const std::string& deployid, const SourceDirs& source,
                       const std::string& sourcePath, const MountTable& table,
                       const std::vector<const MountEntry*>& mounts, ShareMode mode,
                       BusyShare busy = BusyShare::refuse) {
  std::set<std::string> changed;
  for (const MountEntry* mount : mountsToChange(table, mounts, mode)) {
    absl::Status done = replaceMount(layout, uid, source, sourcePath, *mount, mode, busy);
    if (done.ok()) {
      changed.insert(mount->mountPoint);
      continue;
    }
    if (changed.empty()) return done;
    absl::StatusOr<MountTable> now = readTable(layout);
    absl::StatusOr<std::vector<const MountEntry*>> mountsNow =
        now.ok() ? shareMounts(layout, source.root.get(), *now, uid, deployid)
                 : absl::StatusOr<std::vector<const MountEntry*>>(now.status());
    if (!mountsNow.ok()) {
      KLOG("Failed to put back the mode of the share of %s: %s", deployid,
           mountsNow.status().message());
      return done;
    }
    for (const MountEntry* back : mountsToChange(*now, *mountsNow, otherMode(mode))) {
      if (!changed.contains(back->mountPoint)) continue;
      absl::Status undone =
          replaceMount(layout, uid, source, sourcePath, *back, otherMode(mode), BusyShare::refuse);
      if (!undone.ok()) {
        KLOG("Failed to put back the mode of %s: %s", back->mountPoint, undone.message());
      }
    }
    return done;
  }
  return absl::OkStatus();
}

// Undoes the mounts that a run ended between the steps of mountReadOnly
// left under the staging root, and their folders. The staging root is the
// service's own, so its paths are used as they are.
void clearStaging(const MountLayout& layout) {
  absl::StatusOr<MountTable> table = readMountInfo(layout.mountTable);
  if (!table.ok()) return;
  const std::string prefix = layout.stagingRoot + "/";
  for (auto entry = table->rbegin(); entry != table->rend(); ++entry) {
    if (!absl::StartsWith(entry->mountPoint, prefix)) continue;
    absl::Status undone =
        runMountStep(absl::StrFormat("umount %s", entry->mountPoint),
                     {"umount", "--no-canonicalize", entry->mountPoint}, {}, "umount failed");
    if (!undone.ok()) {
      KLOG("Failed to undo the staging mount %s: %s", entry->mountPoint, undone.message());
    }
  }
  absl::StatusOr<UniqueFd> stagingRoot = openDirectory(layout.stagingRoot, /*create=*/false);
  if (!stagingRoot.ok()) return;
  std::error_code ignored;
  for (const auto& folder : std::filesystem::directory_iterator(layout.stagingRoot, ignored)) {
    unlinkat(stagingRoot->get(), folder.path().filename().c_str(), AT_REMOVEDIR);
  }
}

// Removes the empty folder Korvadel/<deployid> of `uid`'s home. A folder
// the user filled, one still covered by a mount, a link or a file there,
// or a missing folder on the way: all stay as they are.
void removeTargetFolder(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid) {
  absl::StatusOr<UniqueFd> share = openShareFolder(layout, uid, /*create=*/false);
  if (share.ok()) unlinkat(share->get(), deployid.c_str(), AT_REMOVEDIR);
}

// The file manager runs in a container of its own and sees a share only
// when the mount event reaches it, which takes a homes mount that is
// shared with its peers. Said once at start, since nothing else shows it.
void logHomesPropagation(const MountLayout& layout) {
  absl::StatusOr<UniqueFd> homes = openDirectory(layout.targetRoot, /*create=*/false);
  absl::StatusOr<uint64_t> id = homes.ok() ? mountIdOf(homes->get()) : homes.status();
  absl::StatusOr<MountTable> table = id.ok() ? readTable(layout) : id.status();
  if (!table.ok()) {
    KLOG("Warning: cannot tell the mount propagation of %s: %s", layout.targetRoot,
         table.status().message());
    return;
  }
  auto entry = std::find_if(table->begin(), table->end(),
                            [&](const MountEntry& e) { return e.mountId == *id; });
  if (entry == table->end()) {
    KLOG("Warning: cannot tell the mount propagation of %s: mount %d is not in %s",
         layout.targetRoot, *id, layout.mountTable);
    return;
  }
  const std::string propagation = propagationOf(*entry);
  KLOG("Homes %s lie on mount %s, propagation: %s", layout.targetRoot, entry->mountPoint,
       propagation);
  if (!absl::StartsWith(propagation, "shared")) {
    KLOG(
        "Warning: the homes mount %s is not shared, so no mount event leaves this "
        "namespace: shares will not reach the file manager",
        entry->mountPoint);
  }
}

// Which of a share's mounts undoMounts undoes.
enum class MountsToUndo {
  inHome,    // every mount of the share under the user's home
  atTarget,  // only those at <home>/Korvadel/<deploy ID>
};

// The mounts of the share of `deployid` under `uid`'s home in `table`, or
// only those at its target path. They are known by what they show; without
// a source root (`sourceRoot` NotFound) nothing can be known so, and every
// mount at the target path is taken for the share's, since nobody but this
// service mounts there.
absl::StatusOr<std::vector<const MountEntry*>> mountsOfShare(
    const MountLayout& layout, const absl::StatusOr<UniqueFd>& sourceRoot, const MountTable& table,
    const std::string& uid, const std::string& deployid, MountsToUndo which) {
  const std::string targetPath = targetPathOf(layout, uid, deployid);
  std::vector<const MountEntry*> mounts;
  if (!sourceRoot.ok()) {
    for (const MountEntry& entry : table) {
      if (entry.mountPoint == targetPath) mounts.push_back(&entry);
    }
    return mounts;
  }
  absl::StatusOr<std::vector<const MountEntry*>> shown =
      shareMounts(layout, sourceRoot->get(), table, uid, deployid);
  if (!shown.ok() || which == MountsToUndo::inHome) return shown;
  for (const MountEntry* mount : *shown) {
    if (mount->mountPoint == targetPath) mounts.push_back(mount);
  }
  return mounts;
}

// Undoes the share's mounts that `which` names, top first, and then removes
// its empty target folder. Mounts stacked on one another come off one per
// round; the table is read again after each round. The caller holds the
// target's turn.
absl::Status undoMounts(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid, MountsToUndo which, BusyShare busy) {
  absl::StatusOr<UniqueFd> sourceRoot = openSourceRoot(layout);
  if (!sourceRoot.ok() && !absl::IsNotFound(sourceRoot.status())) return sourceRoot.status();
  for (int round = 0;; ++round) {
    absl::StatusOr<MountTable> table = readTable(layout);
    if (!table.ok()) return table.status();
    absl::StatusOr<std::vector<const MountEntry*>> mounts =
        mountsOfShare(layout, sourceRoot, *table, uid, deployid, which);
    if (!mounts.ok()) return mounts.status();
    if (mounts->empty()) break;
    if (round == maxUnmountRounds) {
      return absl::FailedPreconditionError(
          absl::StrFormat("umount failed: %s is still mounted after %d rounds",
                          mounts->front()->mountPoint, maxUnmountRounds));
    }
    bool progress = false;
    absl::Status firstError;
    for (auto mount = mounts->rbegin(); mount != mounts->rend(); ++mount) {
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

// A mount of an application's data at the place where this service mounts
// a share, <home>/<uid>/Korvadel/<deploy ID>, that no record holds for that
// user is what a kill between a mount and its record leaves: undone, so
// that no copy outlives its record (another user may share the application
// next). Mounts of data elsewhere in a home are not this service's to undo,
// but someone should know of them: with `warnOfOthers`, each is logged.
void undoUnrecordedMounts(const std::map<std::string, std::string>& shares,
                          const MountLayout& layout, bool warnOfOthers) {
  absl::StatusOr<ShareMounts> mounts = ShareMounts::read(layout);
  if (!mounts.ok()) {
    KLOG("Warning: cannot look for mounts that no share records: %s", mounts.status().message());
    return;
  }
  std::set<std::pair<std::string, std::string>> strays;  // uid, deploy ID
  for (const HomeMount& mount : mounts->all()) {
    auto recorded = shares.find(mount.deployid);
    if (recorded != shares.end() && recorded->second == mount.uid) continue;
    if (mount.mountPoint == targetPathOf(layout, mount.uid, mount.deployid)) {
      strays.emplace(mount.uid, mount.deployid);
      continue;
    }
    if (!warnOfOthers) continue;
    KLOG(
        "Warning: the data of %s is mounted at %s, but no share of it is recorded for %s; "
        "left as it is",
        mount.deployid, mount.mountPoint, mount.uid);
  }
  for (const auto& [uid, deployid] : strays) {
    const std::string targetPath = targetPathOf(layout, uid, deployid);
    absl::Status undone = checkIds(uid, deployid);
    if (undone.ok()) {
      KeyedMutex::Lock turn = layout.targetTurns->lock(targetPath);
      undone = undoMounts(layout, uid, deployid, MountsToUndo::atTarget, BusyShare::detach);
    }
    if (undone.ok()) {
      KLOG("Undid the mount of %s at %s: no share of it is recorded for %s", deployid, targetPath,
           uid);
    } else {
      KLOG("Failed to undo the mount of %s at %s, which no share records for %s: %s", deployid,
           targetPath, uid, undone.message());
    }
  }
}

}  // namespace

std::string shareTargetPath(const std::string& targetRoot, const std::string& uid,
                            const std::string& deployid) {
  return absl::StrCat(targetRoot, "/", uid, "/", shareFolderName, "/", deployid);
}

absl::Status mountApp(const MountLayout& layout, const std::string& uid,
                      const std::string& deployid, ShareMode mode, BusyShare busy) {
  if (absl::Status ids = checkIds(uid, deployid); !ids.ok()) return ids;
  const std::string sourcePath = layout.sourceRoot + "/" + deployid;
  const std::string targetPath = targetPathOf(layout, uid, deployid);

  KeyedMutex::Lock turn = layout.targetTurns->lock(targetPath);
  absl::StatusOr<SourceDirs> source = openSource(layout, deployid, sourcePath);
  if (!source.ok()) return source.status();

  // A mount of the data anywhere in the home is the share, even where the
  // user has moved it: a second one would be a mount no record tracks.
  absl::StatusOr<MountTable> table = readTable(layout);
  if (!table.ok()) return table.status();
  absl::StatusOr<std::vector<const MountEntry*>> mounted =
      shareMounts(layout, source->root.get(), *table, uid, deployid);
  if (!mounted.ok()) return mounted.status();
  if (!mounted->empty()) {
    return applyMode(layout, uid, deployid, *source, sourcePath, *table, *mounted, mode, busy);
  }

  absl::StatusOr<TargetDirs> target = openTarget(layout, uid, deployid, /*create=*/true);
  if (!target.ok()) {
    return absl::Status(target.status().code(),
                        absl::StrFormat("failed to create target directory %s: %s", targetPath,
                                        target.status().message()));
  }
  // Whatever covers the folder already, nothing is stacked on it.
  if (isMountPoint(*target)) return absl::OkStatus();
  if (mode == ShareMode::readOnly) {
    absl::StatusOr<StagedMount> staged =
        StagedMount::make(layout, source->folder.get(), sourcePath, mode);
    if (!staged.ok()) return staged.status();
    return staged->bindOnto(target->folder.get(), targetPath);
  }

  return bindMountAt(absl::StrFormat("mount --bind %s -> %s", sourcePath, targetPath),
                     source->folder.get(), target->folder.get());
}

absl::Status setShareMode(const MountLayout& layout, const std::string& uid,
                          const std::string& deployid, ShareMode mode) {
  if (absl::Status ids = checkIds(uid, deployid); !ids.ok()) return ids;
  KeyedMutex::Lock turn = layout.targetTurns->lock(targetPathOf(layout, uid, deployid));
  // Without a source root no share's mounts can be told apart, nor a new
  // one made: a mode recorded now would be one that no mount has.
  absl::StatusOr<UniqueFd> sourceRoot = openSourceRoot(layout);
  if (absl::IsNotFound(sourceRoot.status())) {
    return absl::FailedPreconditionError(
        absl::StrFormat("source root %s does not exist, so the mode of the share of %s cannot "
                        "be changed; nothing was changed",
                        layout.sourceRoot, deployid));
  }
  if (!sourceRoot.ok()) return sourceRoot.status();
  absl::StatusOr<MountTable> table = readTable(layout);
  if (!table.ok()) return table.status();
  absl::StatusOr<std::vector<const MountEntry*>> mounts =
      shareMounts(layout, sourceRoot->get(), *table, uid, deployid);
  if (!mounts.ok()) return mounts.status();
  if (mountsToChange(*table, *mounts, mode).empty()) return absl::OkStatus();
  // The new mounts are made of the data folder itself, checked as for a
  // share.
  const std::string sourcePath = layout.sourceRoot + "/" + deployid;
  absl::StatusOr<SourceDirs> source = openSource(layout, deployid, sourcePath);
  if (!source.ok()) return source.status();
  return applyMode(layout, uid, deployid, *source, sourcePath, *table, *mounts, mode);
}

absl::Status unmountApp(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid, BusyShare busy) {
  if (absl::Status ids = checkIds(uid, deployid); !ids.ok()) return ids;
  KeyedMutex::Lock turn = layout.targetTurns->lock(targetPathOf(layout, uid, deployid));
  return undoMounts(layout, uid, deployid, MountsToUndo::inHome, busy);
}

void RestoreStop::stop() {
  stopped_ = true;
  absl::MutexLock wait(&mounting_);
}

void restoreMounts(ShareState& state, const MountLayout& layout, RestoreStop* stop) {
  clearStaging(layout);
  logHomesPropagation(layout);
  // Commands run only after the mutex is released, so request handlers are
  // never held up by them.
  auto [shares, readOnly] = copySharedApps(state);
  undoUnrecordedMounts(shares, layout, /*warnOfOthers=*/true);
  size_t restored = 0;
  for (const auto& [deployid, uid] : shares) {
    // Held while the share is mounted, so that a stop waits for it and
    // then finds it mounted, to undo it with the others.
    std::optional<absl::MutexLock> turn;
    if (stop != nullptr) {
      if (!stop->stopped_) turn.emplace(&stop->mounting_);
      if (stop->stopped_) {
        KLOG("Restore stopped by the stop signal: %d of %d shares not restored",
             shares.size() - restored, shares.size());
        return;
      }
    }
    ++restored;
    const bool ro = readOnly.contains(deployid);
    // A copy left by an earlier run that is in use cannot be replaced; a
    // read-only record still wins over it, by detaching it.
    absl::Status mounted = mountApp(
        layout, uid, deployid, ro ? ShareMode::readOnly : ShareMode::writable, BusyShare::detach);
    if (!mounted.ok()) {
      KLOG("Failed to restore mount for %s (uid: %s): %s", deployid, uid, mounted.message());
    } else {
      KLOG("Restored %smount for %s (uid: %s)", ro ? "read-only " : "", deployid, uid);
    }
  }
}

void cleanupMounts(ShareState& state, const MountLayout& layout) {
  const std::map<std::string, std::string> shares = copySharedApps(state).SharedApps;
  for (const auto& [deployid, uid] : shares) {
    // Nothing of the service stays mounted after it: a share in use is
    // detached.
    absl::Status unmounted = unmountApp(layout, uid, deployid, BusyShare::detach);
    if (!unmounted.ok()) {
      KLOG("Failed to unmount %s: %s", deployid, unmounted.message());
    } else {
      KLOG("Unmounted %s", deployid);
    }
  }
  // Said once, at start.
  undoUnrecordedMounts(shares, layout, /*warnOfOthers=*/false);
}

}  // namespace korvadel
