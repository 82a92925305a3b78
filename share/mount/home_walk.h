// The way from the homes' root to a share's folder, one component at a
// time through descriptors: everything below <targetRoot>/<uid> belongs to
// the user, so no link there is followed and a mount point is reached by
// the folder it lies in, whose name in it can then neither be renamed nor
// removed while it is a mount point.
#ifndef KORVADEL_SHARE_MOUNT_HOME_WALK_H_
#define KORVADEL_SHARE_MOUNT_HOME_WALK_H_

#include <string>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_table.h"

namespace korvadel {

// Returns where the share of `deployid` by `uid` is mounted:
// <targetRoot>/<uid>/Korvadel/<deployid>. Checks nothing.
std::string shareTargetPath(const std::string& targetRoot, const std::string& uid,
                            const std::string& deployid);

// <targetRoot>/<uid>. Checks nothing.
std::string homePath(const MountLayout& layout, const std::string& uid);

// The user's home and Korvadel folder, reached without following any link
// below the target root; with `create`, missing ones are made with mode
// 0755 less the umask. Errors: openSubdirectory's, naming the folder.
absl::StatusOr<UniqueFd> openShareFolder(const MountLayout& layout, const std::string& uid,
                                         bool create);

// The user's Korvadel folder and the share's folder inside it.
struct TargetDirs {
  UniqueFd shareFolder;
  UniqueFd folder;
};

// Opens (with `create`, makes) <targetRoot>/<uid>/Korvadel/<deployid> as
// openShareFolder does. Errors: openSubdirectory's, naming the folder.
absl::StatusOr<TargetDirs> openTarget(const MountLayout& layout, const std::string& uid,
                                      const std::string& deployid, bool create);

// True when the target folder lies on another mount than its parent. When
// that cannot be told it is taken as not one: the mount is then attempted,
// and the table check before it has already ruled out a share.
bool isMountPoint(const TargetDirs& target);

// The folder in which a mount point lies and the mount point's name in it.
struct MountPointParent {
  UniqueFd folder;
  std::string name;
};

// Walks from `uid`'s home to the folder that holds `entry`'s mount point,
// which lies strictly below the home. Errors: "failed to open target
// directory <mount point>: <cause>" when a folder on the way is missing, a
// symbolic link or not a directory.
absl::StatusOr<MountPointParent> openMountPointParent(const MountLayout& layout,
                                                      const std::string& uid,
                                                      const MountEntry& entry);

// Opens the root of `entry`'s mount from the folder it lies in. The mount
// ID of what is reached must be the entry's: a path the user changed in the
// meantime leads nowhere else. Errors: as openMountPointParent's;
// FailedPrecondition "<failure>: <mount point> holds mount N, not the
// share's mount M".
absl::StatusOr<UniqueFd> openMountRoot(const MountPointParent& parent, const MountEntry& entry,
                                       const char* failure);

// `cause` as "failed to open target directory <mount point>: <cause>".
absl::Status targetOpenFailed(const MountEntry& entry, const absl::Status& cause);

// Removes the empty folder Korvadel/<deployid> of `uid`'s home. A folder
// the user filled, one still covered by a mount, a link or a file there, or
// a missing folder on the way: all stay as they are.
void removeTargetFolder(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_HOME_WALK_H_
