// The names one operation on a share goes by, reckoned once from its IDs.
// Complete when it exists; nothing in it is checked or opened.
#ifndef KORVADEL_SHARE_MOUNT_SHARE_PLACE_H_
#define KORVADEL_SHARE_MOUNT_SHARE_PLACE_H_

#include <string>

#include "share/mount/mount_layout.h"

namespace korvadel {

struct SharePlace {
  std::string uid;
  std::string deployid;
  // <sourceRoot>/<deploy ID>: the application's data folder.
  std::string sourcePath;
  // <targetRoot>/<uid>: the user's home, where every mount of the share
  // lies, wherever the user has moved it.
  std::string home;
  // <targetRoot>/<uid>/Korvadel/<deploy ID>: where the share is made.
  std::string targetPath;

  static SharePlace of(const MountLayout& layout, const std::string& uid,
                       const std::string& deployid);
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_SHARE_PLACE_H_
