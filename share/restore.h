// The shares' mounts at start and stop: every recorded share is mounted
// again at start, in its recorded mode, and undone at stop, and mounts
// that no record holds, which a kill between a mount and its record
// leaves, are undone at both. The share state is read, never changed, so
// every share comes back at the next start.
#ifndef KORVADEL_SHARE_RESTORE_H_
#define KORVADEL_SHARE_RESTORE_H_

#include <atomic>

#include "absl/synchronization/mutex.h"
#include "share/mount/mount_layout.h"
#include "share/storage.h"

namespace korvadel {

// Lets the stop end a restore that is under way, so that start and stop
// never overlap: restoreMounts holds it while it mounts each share, and
// looks at it before each one.
class RestoreStop {
 public:
  // Waits for the share being restored, if any; no later one is restored.
  void stop();

 private:
  friend void restoreMounts(ShareState&, const MountLayout&, RestoreStop*);
  // Set before stop() waits, so that the restore, which takes the mutex
  // again right after each share, sees it at once.
  std::atomic<bool> stopped_{false};
  // Held by the restore while it mounts one share.
  absl::Mutex mounting_;
};

// Undoes whatever a run that ended part way through a read-only mount left
// under <stagingRoot>. Logs once where the homes lie and how mount events
// travel from there ("Homes <targetRoot> lie on mount <mount point>,
// propagation: shared"), with a "Warning: ..." when the homes mount is not
// shared, since no share then reaches the file manager. A mount of the data
// of <deployid> at <targetRoot>/<uid>/Korvadel/<deployid> that `state` does
// not record for <uid> is what a kill between a mount and its record left:
// it is undone, detached when in use, and logged ("Undid the mount of
// <deployid> at <path>: no share of it is recorded for <uid>", or "Failed to
// undo ..."). Logs "Warning: ..." for each other mount of a data folder
// under a home that `state` does not record for that home's user, and
// leaves it: it may not be this service's. Then
// copies state.SharedApps and state.ReadOnlyApps under state.mu, releases
// it, and calls mountApp for each share in turn with its mode, so a
// read-only share is read-only from its first moment and a copy left by an
// earlier run is taken over in its recorded mode rather than mounted again,
// logging "Restored mount for <deployid> (uid: <uid>)" (also when it was
// already mounted; "Restored read-only mount ..." for a read-only one; a
// copy in use that should be read-only is detached, BusyShare) or
// "Failed to restore mount for <deployid> (uid: <uid>): <error>". Once
// `stop` has been stopped, no further share is mounted ("Restore stopped
// ..."). The share state is not changed.
void restoreMounts(ShareState& state, const MountLayout& layout, RestoreStop* stop = nullptr);

// Copies state.SharedApps under state.mu, releases it, and then calls
// unmountApp for each share in turn (detaching a share in use), so every
// mount of each recorded share under its user's home is undone, logging "Unmounted <deployid>"
// (also when there was nothing to undo) or "Failed to unmount <deployid>: <error>", and then undoes
// the mounts at share places that no share records, as restoreMounts does. The share state is not
// changed, so every share comes back at next start.
void cleanupMounts(ShareState& state, const MountLayout& layout);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_RESTORE_H_
