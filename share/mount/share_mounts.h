// Which mounts are shares: a share's mounts are known by what they show,
// the application's data folder (its device and its path inside the
// filesystem), not by where they are, since a user may move folders of
// their own home, mount points' parents included.
#ifndef KORVADEL_SHARE_MOUNT_SHARE_MOUNTS_H_
#define KORVADEL_SHARE_MOUNT_SHARE_MOUNTS_H_

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_layout.h"
#include "share/mount/mount_table.h"
#include "share/mount/share_owners.h"

namespace korvadel {

// What a mount shows: the device of its filesystem and the mounted
// directory's path inside it. Every bind mount of one directory shows the
// same.
struct MountSource {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;
  friend bool operator==(const MountSource&, const MountSource&) = default;
};

// The entries of `table` that show `source` and whose mount point lies
// strictly below the folder `dir` (a path without a final slash), in table
// order.
std::vector<const MountEntry*> mountsBelow(const MountTable& table, const MountSource& source,
                                           const std::string& dir);

// The mounts strictly below the folder `dir` (a path without a final slash)
// that another mount covers, right at their place: nobody sees them, so
// what they allow does not matter.
class CoveredMounts {
 public:
  CoveredMounts(const MountTable& table, const std::string& dir);

  // True when `entry`, an entry of the table, is one of them.
  bool contains(const MountEntry& entry) const;

 private:
  // "<mount ID> <mount point>" of each mount a mount sits right on.
  std::unordered_set<std::string> places_;
};

// The applications' data folders as the table shows them: what a bind
// mount of <sourceRoot>/<deploy ID> shows. Copies what it needs of the
// table.
class DataFolders {
 public:
  // Finds the source root, held by `sourceRootFd`, in `table` by its mount
  // ID. Errors: the failing statx or readlink on the descriptor; NotFound
  // when the table lists no mount with that ID.
  static absl::StatusOr<DataFolders> find(int sourceRootFd, const MountTable& table);

  // What a mount of <sourceRoot>/<deployid> shows: the mount at that place
  // when the folder is a mount point itself (the top one), else the folder
  // below the source root's place in its filesystem.
  MountSource sourceOf(const std::string& deployid) const;

  // The deploy ID whose data folder `entry` shows, or "" for none.
  std::string deployIdShownBy(const MountEntry& entry) const;

 private:
  MountSource root_;
  // Data folders that are mount points of their own: deploy ID -> source.
  std::map<std::string, MountSource> ownMounts_;
};

// Opens layout.sourceRoot, trusted as it is. Errors: NotFound, unchanged,
// when it is missing (then no data folder can be told or mounted); "cannot
// open source root <root>: <cause>".
absl::StatusOr<UniqueFd> openSourceRoot(const MountLayout& layout);

// One mount of a data folder under a home.
struct HomeMount {
  std::string uid;
  std::string deployid;
  std::string mountPoint;
  // Nothing can be written through it ("ro" among its options).
  bool readOnly = false;
  // Owners show through it mapped ("idmapped" among its options).
  bool mapped = false;
};

// Every mount of a data folder under a home (strictly below
// <targetRoot>/<uid>), from one read of the table: what the list page asks
// about each share, and what start-up checks against the records.
class ShareMounts {
 public:
  // Nothing mounted.
  ShareMounts() = default;
  ShareMounts(const MountTable& table, const DataFolders& folders, const std::string& targetRoot);

  // Without a source root, mounts cannot be known by what they show: every
  // mount at a place where shares are made, <targetRoot>/<uid>/Korvadel/
  // <deploy ID>, is then taken for that share, since nobody else mounts
  // there.
  static ShareMounts atSharePlaces(const MountTable& table, const std::string& targetRoot);

  // True when a mount of <sourceRoot>/<deployid> lies under `uid`'s home.
  bool isMounted(const std::string& uid, const std::string& deployid) const;

  // True when such a mount lies there and every one of them that can be
  // seen (not covered by another mount at its place) is read-only: what
  // the file manager can do with the share, whatever its record says.
  bool isMountedReadOnly(const std::string& uid, const std::string& deployid) const;

  // True when such a mount lies there and every one of them that can be
  // seen is idmapped: new files made through the share are the
  // application's, whatever the owners now call for.
  bool isMountedMapped(const std::string& uid, const std::string& deployid) const;

  // For a share that is mounted, whose seen mounts are not all idmapped
  // and whose home and data folder have different owners, as read found
  // them: what the owners call for (mapped: the kernel could not map it, or
  // it was made before owners were mapped; unmappedRootOwner: its data
  // belongs to root). Absent otherwise, when the owners could not be
  // read, and before readUnmappedOwners.
  std::optional<OwnerMapping> unmappedOwners(const std::string& uid,
                                             const std::string& deployid) const;

  // All of them, in table order.
  const std::vector<HomeMount>& all() const { return mounts_; }

  // Reads the owners of each share's home (<targetRoot>/<uid>) and data
  // folder (<deployid> in the folder held by `sourceRoot`), links not
  // followed, where its seen mounts are not all idmapped (unmappedOwners).
  void readUnmappedOwners(const std::string& targetRoot, int sourceRoot);

 private:
  // Adds `entry`, a mount of `deployid`'s data under `uid`'s home; the
  // `covered` ones are out of sight.
  void add(const MountEntry& entry, const CoveredMounts& covered, std::string uid,
           std::string deployid);

  std::vector<HomeMount> mounts_;
  // What the seen mounts of one share allow.
  struct Seen {
    bool writable = false;  // one of them is
    bool unmapped = false;  // one of them is not idmapped
    // When unmapped: what the owners call for, if they differ.
    std::optional<OwnerMapping> owners;
  };
  // uid NUL deploy ID -> what its seen mounts allow.
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_SHARE_MOUNTS_H_
