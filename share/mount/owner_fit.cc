/*
 * Decides whether an existing share mount suits the current owner policy: it checks the idmapped
 * flag and nosuid,nodev from the table, and it checks the owner the mount's root shows only for a
 * mapped policy.
 */
#include "share/mount/owner_fit.h"

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace korvadel {

bool needsRoot(const MountEntry& entry, const ShareOwners& owners) {
  // Matches the only path in whyNotForOwners that calls fstat: mapped owners and an idmapped
  // entry.
  return owners.Mapping == OwnerMapping::mapped && isIdmapped(entry);
}

absl::StatusOr<std::string> whyNotForOwners(const MountEntry& entry, int mountRoot,
                                            const ShareOwners& owners) {
  const bool mapped = isIdmapped(entry);
  switch (owners.Mapping) {
    case OwnerMapping::plain:
      if (mapped) return absl::StrCat("it maps owners, though ", owners.Why);
      return "";
    case OwnerMapping::unmappedRootOwner:
      if (mapped) return absl::StrCat("it maps owners, though ", owners.Why);
      if (!isNosuidNodev(entry)) return std::string("it lacks nosuid,nodev");
      return "";
    case OwnerMapping::mapped:
      break;
  }
  // A mapped policy is not met by an unmapped mount, even a fallback one with nosuid,nodev.
  if (!mapped) return std::string("it does not map owners");
  struct stat st;
  if (fstat(mountRoot, &st) != 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("stat ", entry.mountPoint));
  }
  const Owner seen{st.st_uid, st.st_gid};
  // Both uid and gid must match: with Writer 2000:2000, a root seen as 2000:2000 fits, and one
  // seen as 3000:3000 was mapped for another writer.
  if (seen == owners.Writer) return "";
  return absl::StrFormat(
      "it shows the data folder, owned by %s, as %s rather than %s: it was mapped for other "
      "owners",
      ownerText(owners.App), ownerText(seen), ownerText(owners.Writer));
}

}  // namespace korvadel
