/*
 * Joins the layout's roots and the two IDs into a share's paths, with homePath and shareTargetPath
 * for the home and target; nothing is checked.
 */
#include "share/mount/share_place.h"

#include "share/mount/home_walk.h"

namespace korvadel {

SharePlace SharePlace::of(const MountLayout& layout, const std::string& uid,
                          const std::string& deployid) {
  return {.uid = uid,
          .deployid = deployid,
          .sourcePath = layout.sourceRoot + "/" + deployid,
          .home = homePath(layout, uid),
          .targetPath = shareTargetPath(layout.targetRoot, uid, deployid)};
}

}  // namespace korvadel
