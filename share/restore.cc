#include "share/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "share/log/log.h"
#include "share/mount/home_walk.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_table.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_mounts.h"
#include "share/mounter.h"

namespace korvadel {
namespace {

// Undoes the mounts that a run ended between the steps of a read-only
// share left under the staging root, and their folders. The staging root
// is the service's own, so its paths are used as they are.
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

// The file manager runs in a container of its own and sees a share only
// when the mount event reaches it, which takes a homes mount that is
// shared with its peers. Said once at start, since nothing else shows it.
void logHomesPropagation(const MountLayout& layout) {
  absl::StatusOr<UniqueFd> homes = openDirectory(layout.targetRoot, /*create=*/false);
  absl::StatusOr<uint64_t> id = homes.ok() ? mountIdOf(homes->get()) : homes.status();
  absl::StatusOr<DataMounts> read =
      id.ok() ? readDataMounts(layout, /*sourceRoot=*/nullptr) : id.status();
  if (!read.ok()) {
    KLOG("Warning: cannot tell the mount propagation of %s: %s", layout.targetRoot,
         read.status().message());
    return;
  }
  const MountTable& table = read->table;
  auto entry = std::find_if(table.begin(), table.end(),
                            [&](const MountEntry& e) { return e.mountId == *id; });
  if (entry == table.end()) {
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
    if (mount.mountPoint == shareTargetPath(layout.targetRoot, mount.uid, mount.deployid)) {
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
    const std::string targetPath = shareTargetPath(layout.targetRoot, uid, deployid);
    absl::Status undone = unmountAtTarget(layout, uid, deployid);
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
