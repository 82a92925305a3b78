/*
 * prepare decides once how a share's mount is made and, for plain owners, stages it up front when
 * needed; placeOnto later puts it onto the target. Plain owners go through bindOnto, the staged
 * mount or a direct bind of the data folder; others go through mountForOwners and fall back to the
 * plain way when the kernel lacks the mount calls. The value holds pointers to the layout and the
 * share and its own copy of the owners.
 */
#include "share/mount/new_share_mount.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "share/log/log.h"

namespace korvadel {

NewShareMount::NewShareMount(const MountLayout& layout, const OpenedShare& share,
                             const ShareOwners& owners, ShareMode mode,
                             std::optional<StagedMount> staged)
    : layout_(&layout), share_(&share), owners_(owners), mode_(mode), staged_(std::move(staged)) {}

absl::StatusOr<NewShareMount> NewShareMount::prepare(const MountLayout& layout,
                                                     const OpenedShare& share,
                                                     const ShareOwners& owners, ShareMode mode,
                                                     MountReadiness readiness) {
  // The mount calls make a mount in its mode before anyone can reach it,
  // with nothing to stage; and a staged plain bind must never stand in for
  // a share whose owners call for more.
  if (owners.Mapping != OwnerMapping::plain ||
      (mode == ShareMode::writable && readiness == MountReadiness::onPlacing)) {
    // Only plain owners stage: read-only in any readiness, or writable beforeReplacing; plain
    // writable onPlacing is a direct bind at placing.
    return NewShareMount(layout, share, owners, mode, std::nullopt);
  }
  absl::StatusOr<StagedMount> staged =
      StagedMount::make(layout, share.dataFolder(), share.place().sourcePath, mode);
  if (!staged.ok()) return staged.status();
  return NewShareMount(layout, share, owners, mode, std::move(*staged));
}

bool NewShareMount::canGoBeneath() const {
  // False for plain owners even where the kernel could, since their path ignores `where`.
  return owners_.Mapping != OwnerMapping::plain && kernelMountsBeneath();
}

absl::Status NewShareMount::bindOnto(const StagedMount* staged, int target,
                                     const std::string& targetPath) const {
  if (staged != nullptr) return staged->bindOnto(target, targetPath);
  return bindMountAt(
      absl::StrFormat("mount --bind %s -> %s", share_->place().sourcePath, targetPath),
      share_->dataFolder(), target);
}

absl::Status NewShareMount::placeOnto(int target, const std::string& targetPath,
                                      Placement where) const {
  if (owners_.Mapping == OwnerMapping::plain)
    return bindOnto(staged_ ? &*staged_ : nullptr, target, targetPath);

  OwnerMountRequest request;
  request.DataFolder = share_->dataFolder();
  request.DataPath = share_->place().sourcePath;
  request.Target = target;
  request.TargetPath = targetPath;
  request.Mode = mode_;
  request.Where = where;
  absl::StatusOr<MadeOwnerMount> made = mountForOwners(request, owners_);
  if (made.ok()) return absl::OkStatus();
  // Only missing mount calls with an onTop placement fall back; a beneath placement has no plain
  // way, so that error returns as it is.
  if (!mountCallsMissing(made.status()) || where == Placement::beneath) return made.status();
  // A kernel older than the mount calls: only the program can share it,
  // and it cannot map owners.
  KLOG(
      "Warning: the kernel lacks the mount calls; mounting %s -> %s with the mount program, owners "
      "unmapped",
      request.DataPath, targetPath);
  if (mode_ == ShareMode::writable) return bindOnto(nullptr, target, targetPath);
  // A read-only mount needs staging, which prepare skipped for these owners; this staged mount
  // lives only until placeOnto returns.
  absl::StatusOr<StagedMount> staged =
      StagedMount::make(*layout_, share_->dataFolder(), share_->place().sourcePath, mode_);
  if (!staged.ok()) return staged.status();
  return bindOnto(&*staged, target, targetPath);
}

}  // namespace korvadel
