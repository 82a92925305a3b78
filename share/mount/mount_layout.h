// Where shares come from and where they go. The defaults are the platform's;
// tests and benchmarks pass their own.
#ifndef KORVADEL_SHARE_MOUNT_MOUNT_LAYOUT_H_
#define KORVADEL_SHARE_MOUNT_MOUNT_LAYOUT_H_

#include <memory>
#include <string>

#include "share/base/keyed_mutex.h"
#include "share/base/settings.h"
#include "share/mount/detached_copies.h"
#include "share/mount/mount_table.h"

namespace korvadel {

struct MountLayout {
  // One data directory per deployed application, named by its deploy ID.
  // Trusted up to here; the entries below are looked at without following
  // links.
  std::string sourceRoot = appDataRoot;
  // One home per user, named by the user ID. Trusted up to here; everything
  // below belongs to the user.
  std::string targetRoot = homesRoot;
  std::string mountTable = mountInfoPath;
  // Where a read-only share is first mounted and made read-only before it
  // is bound into the home: the service's own, out of every user's reach.
  std::string stagingRoot = stagingDir;
  // The service's own data folder, with its state files: never shared, nor
  // any folder that holds it or lies within it.
  std::string serviceDir = dataDir;
  // Turns for the operations on one target path, so that two concurrent
  // shares cannot both find it unmounted and stack two mounts, and an
  // unshare never runs between a share's check and its mount. Copies of a
  // layout share them, so one layout value serves one tree of homes.
  std::shared_ptr<KeyedMutex> targetTurns = std::make_shared<KeyedMutex>();
  // The shares whose copy in use was detached, for their cards; shared by
  // copies as the turns are.
  std::shared_ptr<DetachedCopies> detachedCopies = std::make_shared<DetachedCopies>();
};

// The folder in each home that holds the shares.
inline constexpr char shareFolderName[] = "Korvadel";

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_MOUNT_LAYOUT_H_
