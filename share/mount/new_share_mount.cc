#include "share/mount/new_share_mount.h"

#include <utility>

#include "absl/strings/str_format.h"

namespace korvadel {

NewShareMount::NewShareMount(const OpenedShare& share, std::optional<StagedMount> staged)
    : share_(&share), staged_(std::move(staged)) {}

absl::StatusOr<NewShareMount> NewShareMount::prepare(const MountLayout& layout,
                                                     const OpenedShare& share, ShareMode mode,
                                                     MountReadiness readiness) {
  if (mode == ShareMode::writable && readiness == MountReadiness::onPlacing) {
    return NewShareMount(share, std::nullopt);
  }
  absl::StatusOr<StagedMount> staged =
      StagedMount::make(layout, share.dataFolder(), share.place().sourcePath, mode);
  if (!staged.ok()) return staged.status();
  return NewShareMount(share, std::move(*staged));
}

absl::Status NewShareMount::placeOnto(int target, const std::string& targetPath) const {
  if (staged_) return staged_->bindOnto(target, targetPath);
  return bindMountAt(
      absl::StrFormat("mount --bind %s -> %s", share_->place().sourcePath, targetPath),
      share_->dataFolder(), target);
}

}  // namespace korvadel
