// One row of the list page: an application as the platform's package
// manager lists it for the user, with what the share state and the mount
// table say of it. The catalogue (tov_helper.h) builds the rows; the pages
// render them.
#ifndef KORVADEL_SHARE_PAGES_APP_INFO_H_
#define KORVADEL_SHARE_PAGES_APP_INFO_H_

#include <string>

namespace korvadel {

// Why files made through a mounted share will not be its application's
// though the user's home and the application's data have different
// owners.
enum class UnmappedOwners {
  // They will be, or the two owners are the same.
  none,
  // The data folder belongs to root: mapping would hand the file manager
  // files of root.
  rootOwnsData,
  // The system could not map them (the file system, the kernel, or a mount
  // made before owners were mapped).
  cannotMap,
};

// One row of the list page.
struct AppInfo {
  std::string AppID;
  std::string DeployID;
  std::string Title;       // as the platform sent it; empty when it sent none
  bool Shared = false;     // some user (any user) has shared DeployID
  std::string SearchText;  // buildSearchText(Title, DeployID)
  // The user that SharedApps records for DeployID; empty when not shared.
  std::string SharedBy;
  // A mount of the application's data folder lies under the home of
  // SharedBy, wherever there, by the mount table read for this page. False
  // when not shared.
  bool Mounted = false;
  // The share is recorded read-only. False when not shared.
  bool ReadOnly = false;
  // Every mount of it that the file manager can see is read-only, by the
  // same table: the mode the share has, which the card shows, whatever the
  // record asks. False when not mounted.
  bool MountedReadOnly = false;
  // Every mount of it that the file manager can see shows owners mapped,
  // by the same table ("idmapped"): new files made through the share
  // belong to the application. False when not mounted.
  bool MountedMapped = false;
  // For a mounted share that is not mapped: why new files will not belong
  // to the application, when they will not.
  UnmappedOwners OwnersUnmapped = UnmappedOwners::none;
  // A copy of the share that was in use was detached (at start, at stop or
  // in a change of mode) rather than undone, so files and folders opened
  // in it before may still be written until they are closed; until the
  // share is changed again. False when not shared.
  bool CopyDetached = false;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_PAGES_APP_INFO_H_
