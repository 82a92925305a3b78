// Who writes through a share and who owns its data, and what the share's
// mount must do about the two: nothing when they are the same, show the
// application's files as the writer's (and the writer's new files as the
// application's) when they differ, and never hand a writer files of root.
//
// Nothing here is configured or stored: the owners are read from the
// folders each time a share's mount is made or looked at.
#ifndef KORVADEL_SHARE_MOUNT_SHARE_OWNERS_H_
#define KORVADEL_SHARE_MOUNT_SHARE_OWNERS_H_

#include <sys/types.h>

#include <string>

#include "absl/status/statusor.h"

namespace korvadel {

// A folder's owner as the kernel lists it.
struct Owner {
  uid_t Uid = 0;
  gid_t Gid = 0;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// "<uid>:<gid>", as the log names an owner.
std::string ownerText(const Owner& owner);

enum class OwnerMapping {
  // The writer owns the data already: a plain bind, as shares always were.
  plain,
  // An idmapped mount shows the application's owner as the writer, with
  // nosuid and nodev.
  mapped,
  // The data folder belongs to root (its uid or its gid is 0) and the
  // writer is someone else: mapping would give the writer files of root,
  // so the mount is not mapped, but still carries nosuid and nodev, since a
  // setuid-root file of the application would otherwise run as root for
  // the writer.
  unmappedRootOwner,
};

struct ShareOwners {
  // W: the owner of the user's home, whom the platform's file manager
  // writes as.
  Owner Writer;
  // A: the owner of the application's data folder.
  Owner App;
  OwnerMapping Mapping = OwnerMapping::plain;
  // Why, in English, for the log: "the home and the data folder both
  // belong to 1000:1000", ...
  std::string Why;
};

// What `writer` and `app` call for.
OwnerMapping mappingFor(const Owner& writer, const Owner& app);

// The same, with the owners and why.
ShareOwners decideOwners(const Owner& writer, const Owner& app);

// decideOwners on the owners of the folders held by `home` (the user's
// home, /tovapp/run/home/<uid>) and `dataFolder` (the application's data
// folder); O_PATH descriptors will do. Errors: the failing fstat's,
// naming `homePath` or `dataPath`.
absl::StatusOr<ShareOwners> readOwners(int home, const std::string& homePath, int dataFolder,
                                       const std::string& dataPath);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_SHARE_OWNERS_H_
