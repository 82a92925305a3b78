// The shares' mounts at start and stop, beside main: the records are
// copied out of the share state and handed to the Mounter, which mounts
// every recorded share again at start, in its recorded mode, and undoes
// them at stop, and undoes at both the mounts that no record holds, which a
// kill between a mount and its record leaves. The share state is read,
// never changed, so every share comes back at the next start.
#ifndef KORVADEL_SHARE_RESTORE_H_
#define KORVADEL_SHARE_RESTORE_H_

#include "share/mount/mount_layout.h"
#include "share/mounter.h"
#include "share/storage.h"

namespace korvadel {

// Copies state.SharedApps and state.ReadOnlyApps under state.mu, releases
// it, and recovers them (Mounter::recover, with its lines): commands run
// only after the mutex is released, so request handlers are never held up
// by them. The share state is not changed.
void restoreMounts(ShareState& state, const MountLayout& layout, RestoreStop* stop = nullptr)
    ABSL_LOCKS_EXCLUDED(state.mu);

// Copies state.SharedApps under state.mu, releases it, and cleans them up
// (Mounter::cleanUp, with its lines). The share state is not changed, so
// every share comes back at next start.
void cleanupMounts(ShareState& state, const MountLayout& layout) ABSL_LOCKS_EXCLUDED(state.mu);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_RESTORE_H_
