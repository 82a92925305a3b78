// A share as an operation holds it before it changes anything: the source
// root opened for that use, and for a share or a change of mode its data
// folder open and checked. Each value is whole once it exists: what an
// operation holds says what it has checked.
#ifndef KORVADEL_SHARE_MOUNT_OPENED_SHARE_H_
#define KORVADEL_SHARE_MOUNT_OPENED_SHARE_H_

#include <optional>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_layout.h"
#include "share/mount/share_place.h"

namespace korvadel {

// The source root, held for one use, with the error that use gives when it
// cannot be opened.

// A share needs its data at once: NotFound "source path does not exist:
// <source>" when there is no source root; "cannot open source path
// <source>: <cause>".
absl::StatusOr<UniqueFd> sourceRootToShare(const MountLayout& layout, const SharePlace& place);

// Without a source root no share's mounts can be told apart, nor a new one
// made, so no mode can be set: FailedPrecondition "source root <root> does
// not exist, so the mode of the share of <deploy ID> cannot be changed;
// nothing was changed"; "cannot open source root <root>: <cause>".
absl::StatusOr<UniqueFd> sourceRootToChangeMode(const MountLayout& layout, const SharePlace& place);

// An unshare goes on without one: none when there is no source root (the
// share's mounts are then those at its target path); "cannot open source
// root <root>: <cause>".
absl::StatusOr<std::optional<UniqueFd>> sourceRootToUnshare(const MountLayout& layout);

// A share whose source root is held and whose data folder is open and
// checked (openDataFolder): what every new mount of it is made from, and
// what its mounts are known by in a new reading of the table.
class OpenedShare {
 public:
  // Opens the data folder of the share at `place` from `sourceRoot`, which
  // it keeps. Errors: openDataFolder's.
  static absl::StatusOr<OpenedShare> open(const MountLayout& layout, SharePlace place,
                                          UniqueFd sourceRoot);

  const SharePlace& place() const { return place_; }
  const UniqueFd& sourceRoot() const { return sourceRoot_; }
  int dataFolder() const { return dataFolder_.get(); }

 private:
  OpenedShare(SharePlace place, UniqueFd sourceRoot, UniqueFd dataFolder);

  SharePlace place_;
  UniqueFd sourceRoot_;
  UniqueFd dataFolder_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_OPENED_SHARE_H_
