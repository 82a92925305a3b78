/*
 * Makes a bind mount of a data folder in a fresh folder of the staging root, remounted read-only
 * when asked, so that it can then be bound onto a share's target in one step. The object owns both
 * the folder and the mount and undoes them when it is destroyed. make must succeed before
 * bindOnto, which binds from the staged mount's root descriptor. clearStagingLeftovers unmounts
 * the listed staging mount points and removes what folders it can.
 */
#include "share/mount/staged_mount.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/log/log.h"
#include "share/mount/safe_dir.h"

namespace korvadel {

StagedMount::StagedMount(UniqueFd stagingRoot, std::string name, std::string path, ShareMode mode)
    : stagingRoot_(std::move(stagingRoot)),
      name_(std::move(name)),
      path_(std::move(path)),
      mode_(mode) {}

StagedMount::StagedMount(StagedMount&& other) noexcept
    : stagingRoot_(std::move(other.stagingRoot_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      mounted_(std::exchange(other.mounted_, false)),
      mountRoot_(std::move(other.mountRoot_)) {}

absl::StatusOr<StagedMount> StagedMount::make(const MountLayout& layout, int dataFolder,
                                              const std::string& dataPath, ShareMode mode) {
  absl::StatusOr<UniqueFd> stagingRoot = openDirectory(layout.stagingRoot, /*create=*/true);
  if (!stagingRoot.ok()) {
    return prefixError(
        stagingRoot.status(),
        absl::StrCat("mount failed: cannot open staging folder ", layout.stagingRoot));
  }
  std::string path = layout.stagingRoot + "/stage-XXXXXX";
  // mkdtemp replaces the X's in place: for example, staging root "/run/stage" gives path
  // "/run/stage/stage-a1B2c3" and name "stage-a1B2c3".
  if (mkdtemp(path.data()) == nullptr) {
    return prefixError(absl::ErrnoToStatus(errno, "mkdtemp " + path), "mount failed");
  }
  std::string name = path.substr(layout.stagingRoot.size() + 1);
  // From here on the destructor removes the folder, and the mount once made.
  StagedMount staged(std::move(*stagingRoot), std::move(name), std::move(path), mode);

  // The stage folder is reached through the staging root's descriptor, without following links.
  absl::StatusOr<UniqueFd> stage =
      openSubdirectory(staged.stagingRoot_.get(), staged.name_, staged.path_, /*create=*/false);
  if (!stage.ok()) return stage.status();
  absl::Status bound = bindMountAt(absl::StrFormat("mount --bind %s -> %s", dataPath, staged.path_),
                                   dataFolder, stage->get());
  if (!bound.ok()) return bound;
  // This is set right after the bind, so that every later failure still unmounts through the
  // destructor.
  staged.mounted_ = true;
  // Opened anew, so that it reaches the mount rather than the folder
  // beneath it.
  absl::StatusOr<UniqueFd> root =
      openSubdirectory(staged.stagingRoot_.get(), staged.name_, staged.path_, /*create=*/false);
  if (!root.ok()) return root.status();
  staged.mountRoot_ = std::move(*root);
  if (mode == ShareMode::readOnly) {
    // The remount goes through the mount's own root descriptor, so it reaches the staged mount.
    absl::Status readOnly = remountReadOnly(staged.mountRoot_.get(), staged.path_);
    if (!readOnly.ok()) return readOnly;
  }
  return staged;
}

StagedMount::~StagedMount() {
  if (stagingRoot_.get() < 0) return;  // moved from
  mountRoot_.reset();                  // it would hold the mount busy
  if (mounted_) {
    absl::Status undone = unmountAt(stagingRoot_.get(), name_, path_);
    if (!undone.ok()) KLOG("Failed to undo the staging mount %s: %s", path_, undone.message());
  }
  // Removal is tried even when the unmount failed, and its error is ignored.
  unlinkat(stagingRoot_.get(), name_.c_str(), AT_REMOVEDIR);
}

absl::Status StagedMount::bindOnto(int target, const std::string& targetPath) const {
  // The source is the staged mount's root descriptor, not the data folder.
  return bindMountAt(absl::StrFormat("mount --bind %s -> %s%s", path_, targetPath,
                                     mode_ == ShareMode::readOnly ? " (read-only)" : ""),
                     mountRoot_.get(), target);
}

void clearStagingLeftovers(const MountLayout& layout, const std::vector<std::string>& mountPoints) {
  for (const std::string& mountPoint : mountPoints) {
    // Each mount point is unmounted by path, with --no-canonicalize so that umount does not
    // resolve it; a failure is logged and the rest still go on.
    absl::Status undone =
        runMountStep(absl::StrFormat("umount %s", mountPoint),
                     {"umount", "--no-canonicalize", mountPoint}, {}, "umount failed");
    if (!undone.ok()) {
      KLOG("Failed to undo the staging mount %s: %s", mountPoint, undone.message());
    }
  }
  absl::StatusOr<UniqueFd> stagingRoot = openDirectory(layout.stagingRoot, /*create=*/false);
  // Without a staging root there is nothing to remove.
  if (!stagingRoot.ok()) return;
  std::error_code ignored;
  // With the error_code overload, a failure to list ends the loop quietly; AT_REMOVEDIR removes
  // only empty folders, and each error is ignored.
  for (const auto& folder : std::filesystem::directory_iterator(layout.stagingRoot, ignored)) {
    unlinkat(stagingRoot->get(), folder.path().filename().c_str(), AT_REMOVEDIR);
  }
}

}  // namespace korvadel
