/*
 * Opens a share's source root for one of three uses, each turning a missing root into its own
 * outcome: an error naming the source path for a share, a FailedPrecondition for a change of mode,
 * and an empty optional for an unshare. OpenedShare::open then takes a held source root, opens the
 * data folder through it and keeps both with the place.
 */
#include "share/mount/opened_share.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/base/errors.h"
#include "share/mount/data_folder.h"
#include "share/mount/safe_dir.h"
#include "share/mount/share_mounts.h"

namespace korvadel {

absl::StatusOr<UniqueFd> sourceRootToShare(const MountLayout& layout, const SharePlace& place) {
  absl::StatusOr<UniqueFd> root = openDirectory(layout.sourceRoot, /*create=*/false);
  // Only NotFound from the open becomes dataMissing; any other failure keeps its code under the
  // source-path prefix.
  if (absl::IsNotFound(root.status())) return dataMissing(place);
  if (!root.ok()) {
    return prefixError(root.status(), absl::StrCat("cannot open source path ", place.sourcePath));
  }
  return root;
}

absl::StatusOr<UniqueFd> sourceRootToChangeMode(const MountLayout& layout,
                                                const SharePlace& place) {
  absl::StatusOr<UniqueFd> root = openSourceRoot(layout);
  if (absl::IsNotFound(root.status())) {
    return absl::FailedPreconditionError(
        absl::StrFormat("source root %s does not exist, so the mode of the share of %s cannot "
                        "be changed; nothing was changed",
                        layout.sourceRoot, place.deployid));
  }
  return root;
}

absl::StatusOr<std::optional<UniqueFd>> sourceRootToUnshare(const MountLayout& layout) {
  absl::StatusOr<UniqueFd> root = openSourceRoot(layout);
  // A missing root counts as success with an empty optional, so the unshare can go on.
  if (absl::IsNotFound(root.status())) return std::optional<UniqueFd>();
  if (!root.ok()) return root.status();
  return std::optional<UniqueFd>(std::move(*root));
}

// Private, so only open builds one, and only after openDataFolder has succeeded.
OpenedShare::OpenedShare(SharePlace place, UniqueFd sourceRoot, UniqueFd dataFolder)
    : place_(std::move(place)),
      sourceRoot_(std::move(sourceRoot)),
      dataFolder_(std::move(dataFolder)) {}

absl::StatusOr<OpenedShare> OpenedShare::open(const MountLayout& layout, SharePlace place,
                                              UniqueFd sourceRoot) {
  // On failure sourceRoot, taken by value, closes as the call returns; nothing is kept.
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd folder, openDataFolder(layout, place, sourceRoot.get()));
  return OpenedShare(std::move(place), std::move(sourceRoot), std::move(folder));
}

}  // namespace korvadel
