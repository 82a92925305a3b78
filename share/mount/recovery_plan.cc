/*
 * Builds a RecoveryPlan from one open of the source root and one reading of the mount table. Each
 * part of the plan carries its own status, so a failure in one part leaves the others usable.
 * Nothing here mounts or unmounts.
 */
#include "share/mount/recovery_plan.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/base/unique_fd.h"
#include "share/log/log.h"
#include "share/mount/home_walk.h"
#include "share/mount/safe_dir.h"

namespace korvadel {
namespace {

std::vector<std::string> stagingLeftovers(const MountLayout& layout, const MountReading& reading) {
  std::vector<std::string> found;
  absl::StatusOr<const MountTable*> table = reading.table();
  if (!table.ok()) return found;
  // The trailing slash keeps out the staging root itself and any sibling whose name merely begins
  // with it: with root /a/st, /a/st/x matches and /a/st2/x does not.
  const std::string prefix = layout.stagingRoot + "/";
  // Read from the end, so mounts later in the table come first and one stacked on another is
  // listed before it.
  for (auto entry = (*table)->rbegin(); entry != (*table)->rend(); ++entry) {
    if (absl::StartsWith(entry->mountPoint, prefix)) found.push_back(entry->mountPoint);
  }
  return found;
}

absl::StatusOr<MountEntry> homesMount(const MountLayout& layout, const MountReading& reading) {
  // Follows the path to the homes directory and asks the kernel for its mount ID, then finds that
  // ID in this reading rather than matching mount points by text.
  absl::StatusOr<UniqueFd> homes = openDirectory(layout.targetRoot, /*create=*/false);
  if (!homes.ok()) return homes.status();
  absl::StatusOr<uint64_t> id = mountIdOf(homes->get());
  if (!id.ok()) return id.status();
  absl::StatusOr<const MountTable*> table = reading.table();
  if (!table.ok()) return table.status();
  auto entry = std::find_if((*table)->begin(), (*table)->end(),
                            [&](const MountEntry& e) { return e.mountId == *id; });
  if (entry == (*table)->end()) {
    return absl::NotFoundError(absl::StrFormat("mount %d is not in %s", *id, layout.mountTable));
  }
  return *entry;
}

absl::StatusOr<UnrecordedMounts> unrecordedMounts(const MountLayout& layout,
                                                  const absl::StatusOr<UniqueFd>& sourceRoot,
                                                  const MountReading& reading,
                                                  const ShareRecords& records) {
  // A missing source root is not an error here; any other failure to open it fails only this part
  // of the plan.
  if (!sourceRoot.ok() && !absl::IsNotFound(sourceRoot.status())) {
    return prefixError(sourceRoot.status(),
                       absl::StrCat("cannot open source root ", layout.sourceRoot));
  }
  absl::StatusOr<ShareMounts> mounts = reading.homeMounts(layout.targetRoot);
  if (!mounts.ok()) return mounts.status();
  UnrecordedMounts found;
  for (const HomeMount& mount : mounts->all()) {
    auto recorded = records.shares.find(mount.deployid);
    // A mount counts as recorded only when its deploy ID is recorded for the same user ID; the
    // same deploy ID under another user counts as unrecorded.
    if (recorded != records.shares.end() && recorded->second == mount.uid) continue;
    // A mount exactly at the share's target path is one of this service's; any other place in a
    // home goes to elsewhere.
    if (mount.mountPoint == shareTargetPath(layout.targetRoot, mount.uid, mount.deployid)) {
      found.atSharePlaces.emplace(mount.uid, mount.deployid);
    } else {
      found.elsewhere.push_back(mount);
    }
  }
  return found;
}

}  // namespace

RecoveryPlan planRecovery(const MountLayout& layout, const ShareRecords& records) {
  absl::StatusOr<UniqueFd> sourceRoot = openDirectory(layout.sourceRoot, /*create=*/false);
  // The reading gets the source root when it opened, or null when it did not.
  MountReading reading = MountReading::take(layout, sourceRoot.ok() ? &*sourceRoot : nullptr);
  std::vector<PlannedShare> shares;
  for (const auto& [deployid, uid] : records.shares) {
    shares.push_back(
        {.place = SharePlace::of(layout, uid, deployid),
         .mode = records.readOnly.contains(deployid) ? ShareMode::readOnly : ShareMode::writable});
  }
  // Braced initializers run in order, so reading is moved only after the three fields above have
  // used it.
  return {.stagingLeftovers = stagingLeftovers(layout, reading),
          .homesMount = homesMount(layout, reading),
          .unrecorded = unrecordedMounts(layout, sourceRoot, reading, records),
          .shares = std::move(shares),
          .reading = std::move(reading)};
}

void logHomesPropagation(const MountLayout& layout, const RecoveryPlan& plan) {
  const absl::StatusOr<MountEntry>& homes = plan.homesMount;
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

}  // namespace korvadel
