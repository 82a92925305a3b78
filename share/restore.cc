/*
 * Copies the share records out of the state and passes them to a Mounter built from the layout.
 */
#include "share/restore.h"

#include <utility>

namespace korvadel {

void restoreMounts(ShareState& state, const MountLayout& layout, RestoreStop* stop) {
  auto [shares, readOnly] = copySharedApps(state);
  Mounter(layout).recover({.shares = std::move(shares), .readOnly = std::move(readOnly)}, stop);
}

void cleanupMounts(ShareState& state, const MountLayout& layout) {
  // Clean-up is handed only the shared records, not the read-only ones.
  Mounter(layout).cleanUp(copySharedApps(state).SharedApps);
}

}  // namespace korvadel
