/*
 * Reads the owners of a user's home and of an application's data folder through descriptors and
 * decides how a share's mount must treat them. mappingFor holds the rule, decideOwners adds the
 * owners and a sentence for the log, and readOwners feeds both from fstat.
 */
#include "share/mount/share_owners.h"

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace korvadel {
namespace {

absl::StatusOr<Owner> ownerOf(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return absl::ErrnoToStatus(errno, "stat " + path);
  return Owner{st.st_uid, st.st_gid};
}

}  // namespace

std::string ownerText(const Owner& owner) { return absl::StrCat(owner.Uid, ":", owner.Gid); }

OwnerMapping mappingFor(const Owner& writer, const Owner& app) {
  // Equality is tested first, so when both owners are 0:0 the result is plain, not
  // unmappedRootOwner.
  if (writer == app) return OwnerMapping::plain;
  // Either ID being 0 is enough: app 1000:0 with writer 1000:1000 gives unmappedRootOwner.
  if (app.Uid == 0 || app.Gid == 0) return OwnerMapping::unmappedRootOwner;
  return OwnerMapping::mapped;
}

ShareOwners decideOwners(const Owner& writer, const Owner& app) {
  ShareOwners owners;
  owners.Writer = writer;
  owners.App = app;
  owners.Mapping = mappingFor(writer, app);
  switch (owners.Mapping) {
    case OwnerMapping::plain:
      owners.Why = absl::StrCat("the home and the data folder both belong to ", ownerText(app));
      break;
    case OwnerMapping::unmappedRootOwner:
      owners.Why = absl::StrFormat(
          "the data folder belongs to %s, which is root's, and the home to %s: mapping would give "
          "the home's owner files of root",
          ownerText(app), ownerText(writer));
      break;
    case OwnerMapping::mapped:
      owners.Why = absl::StrFormat("the data folder belongs to %s and the home to %s",
                                   ownerText(app), ownerText(writer));
      break;
  }
  return owners;
}

absl::StatusOr<ShareOwners> readOwners(int home, const std::string& homePath, int dataFolder,
                                       const std::string& dataPath) {
  // The home is read first, and its error is returned before the data folder is looked at.
  absl::StatusOr<Owner> writer = ownerOf(home, homePath);
  if (!writer.ok()) return writer.status();
  absl::StatusOr<Owner> app = ownerOf(dataFolder, dataPath);
  if (!app.ok()) return app.status();
  return decideOwners(*writer, *app);
}

}  // namespace korvadel
