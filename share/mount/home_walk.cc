/*
 * Names a user's share folders and opens them one component at a time from the target root, each
 * through the descriptor of the folder before it. openTarget builds on openShareFolder and keeps
 * both descriptors, so isMountPoint can compare the target's mount ID with its parent's.
 * openMountPointParent and openMountRoot are called in that order to reach a mount listed in the
 * table: first the folder holding the mount point, then its root, whose mount ID must match the
 * entry's. targetOpenFailed puts the mount point in front of every error on that way.
 */
#include "share/mount/home_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "share/base/errors.h"
#include "share/mount/safe_dir.h"

namespace korvadel {

std::string shareTargetPath(const std::string& targetRoot, const std::string& uid,
                            const std::string& deployid) {
  return absl::StrCat(targetRoot, "/", uid, "/", shareFolderName, "/", deployid);
}

std::string homePath(const MountLayout& layout, const std::string& uid) {
  return layout.targetRoot + "/" + uid;
}

absl::StatusOr<UniqueFd> openShareFolder(const MountLayout& layout, const std::string& uid,
                                         bool create) {
  // With `create`, even a missing target root is made.
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd root, openDirectory(layout.targetRoot, create));
  const std::string home = homePath(layout, uid);
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd homeFolder, openSubdirectory(root.get(), uid, home, create));
  return openSubdirectory(homeFolder.get(), shareFolderName, home + "/" + shareFolderName, create);
}

absl::StatusOr<TargetDirs> openTarget(const MountLayout& layout, const std::string& uid,
                                      const std::string& deployid, bool create) {
  KORVADEL_ASSIGN_OR_RETURN(UniqueFd share, openShareFolder(layout, uid, create));
  KORVADEL_ASSIGN_OR_RETURN(
      UniqueFd folder, openSubdirectory(share.get(), deployid,
                                        shareTargetPath(layout.targetRoot, uid, deployid), create));
  return TargetDirs{std::move(share), std::move(folder)};
}

// A failed mountIdOf on either side gives false.
bool isMountPoint(const TargetDirs& target) {
  absl::StatusOr<uint64_t> folder = mountIdOf(target.folder.get());
  absl::StatusOr<uint64_t> parent = mountIdOf(target.shareFolder.get());
  return folder.ok() && parent.ok() && *folder != *parent;
}

absl::Status targetOpenFailed(const MountEntry& entry, const absl::Status& cause) {
  return prefixError(cause, absl::StrCat("failed to open target directory ", entry.mountPoint));
}

absl::StatusOr<MountPointParent> openMountPointParent(const MountLayout& layout,
                                                      const std::string& uid,
                                                      const MountEntry& entry) {
  const std::string home = homePath(layout, uid);
  absl::StatusOr<UniqueFd> root = openDirectory(layout.targetRoot, /*create=*/false);
  if (!root.ok()) return targetOpenFailed(entry, root.status());
  absl::StatusOr<UniqueFd> parent = openSubdirectory(root->get(), uid, home, false);
  if (!parent.ok()) return targetOpenFailed(entry, parent.status());

  // Takes the mount point as lying below home + "/": home "/h/1000" and mount point
  // "/h/1000/Korvadel/abc" give the names {"Korvadel", "abc"}.
  std::vector<std::string> names =
      absl::StrSplit(absl::string_view(entry.mountPoint).substr(home.size() + 1), '/');
  std::string path = home;
  // Every name but the last is opened, here only "Korvadel"; the last is returned unopened, so
  // openMountRoot opens the mount point from the folder it lies in.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    path += "/" + names[i];
    parent = openSubdirectory(parent->get(), names[i], path, false);
    if (!parent.ok()) return targetOpenFailed(entry, parent.status());
  }
  return MountPointParent{std::move(*parent), std::move(names.back())};
}

absl::StatusOr<UniqueFd> openMountRoot(const MountPointParent& parent, const MountEntry& entry,
                                       const char* failure) {
  absl::StatusOr<UniqueFd> folder =
      openSubdirectory(parent.folder.get(), parent.name, entry.mountPoint, false);
  if (!folder.ok()) return targetOpenFailed(entry, folder.status());
  absl::StatusOr<uint64_t> id = mountIdOf(folder->get());
  if (!id.ok()) return targetOpenFailed(entry, id.status());
  // A mount point the user replaced or covered after the table was read gives a different ID here.
  if (*id != entry.mountId) {
    return absl::FailedPreconditionError(
        absl::StrFormat("%s: %s holds mount %d, not the share's mount %d", failure,
                        entry.mountPoint, *id, entry.mountId));
  }
  return folder;
}

void removeTargetFolder(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid) {
  absl::StatusOr<UniqueFd> share = openShareFolder(layout, uid, /*create=*/false);
  // AT_REMOVEDIR removes the entry only when it is an empty directory that is no mount point, so
  // every other case leaves it as it is.
  if (share.ok()) unlinkat(share->get(), deployid.c_str(), AT_REMOVEDIR);
}

}  // namespace korvadel
