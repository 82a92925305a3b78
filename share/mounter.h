// The bind-mount manager: shares an application's data directory into a
// user's home by a bind mount, undoes it, and re-creates or undoes the
// mounts of every recorded share at start and stop.
//
// The mount table and the folders on disk are the only record of what is
// mounted; this unit never changes the share state. The target folder lies
// in a tree the user controls, so it is reached, mounted on and unmounted
// through descriptors, never by following the user's links, and a share's
// mounts are found by what they show, not by where they are.
#ifndef KORVADEL_SHARE_MOUNTER_H_
#define KORVADEL_SHARE_MOUNTER_H_

#include <atomic>
#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"
#include "share/storage.h"

namespace korvadel {

// Returns where the share of `deployid` by `uid` is mounted:
// <targetRoot>/<uid>/Korvadel/<deployid>. Checks nothing.
std::string shareTargetPath(const std::string& targetRoot, const std::string& uid,
                            const std::string& deployid);

// What becomes of a mount in use (a file or folder in it open, here or in
// the file manager) that has to go.
enum class BusyShare {
  // The change is refused and the mount stays: a user's request, which is
  // told so and can be tried again.
  refuse,
  // The mount is detached lazily: it lives on only for what is open in
  // it, and every new open finds what replaces it. At start and stop, where
  // nobody can be told, so that a copy more open than its record never
  // stays.
  detach,
};

// A share's mounts are the mounts of <sourceRoot>/<deployid> anywhere
// strictly below <targetRoot>/<uid>, known by what they show in the mount
// table (ShareMounts), wherever the user has moved them since.

// Bind-mounts <sourceRoot>/<deployid> onto
// <targetRoot>/<uid>/Korvadel/<deployid> in `mode`. Returns OK when the
// share is mounted: already (then nothing is created, and nothing is run
// or logged unless its mounts are in the other mode, which setShareMode
// then changes), whether a mount of the data folder lies anywhere under
// the user's home or the target folder is a mount point, or now.
// Errors:
//   InvalidArgument: `uid` or `deployid` is empty, "." or "..", holds "/"
//     or NUL, or is longer than maxIdBytes (255) bytes; nothing is touched.
//   NotFound "source path does not exist: <source>"; no folder is created.
//   FailedPrecondition "source path <source> is a symbolic link" or
//     "... is not a directory"; no folder is created, nothing mounted.
//   FailedPrecondition "source path <source> is the service data folder
//     ..." or "... is <folder>, which holds the service data folder ..."
//     when the data folder is layout.serviceDir or a folder that holds it
//     (by device and inode); nothing is created or mounted.
//   "failed to read mount table <table>: <cause>".
//   "failed to create target directory <target>: <cause>", also when the
//     home, its Korvadel folder or the target is a symbolic link or not a
//     directory (the cause names which).
//   "mount failed: <run error>, output: <mount's output>"; the created
//     folders stay.
//   setShareMode's errors for a share already mounted in the other mode;
//     with `busy` detach, a mount in use that is to become read-only is
//     detached instead (BusyShare), so that it is never refused for that.
// The data folder is opened from a descriptor of the source root without
// following a link, and what was checked is what gets mounted: creates
// missing folders with mode 0755 less the umask, logs
// "SYSTEM: Executing mount --bind <source> -> <target>", and runs
// `mount --no-canonicalize --bind /proc/self/fd/4 /proc/self/fd/3` with
// the checked target folder as descriptor 3 and the data folder as 4.
// A read-only share never shows the home a writable moment: it is a
// StagedMount, made read-only under <stagingRoot> and bound from there onto
// the target; each command has its "SYSTEM:" line.
// Calls for one target take turns from the check to the end of the
// command; never takes the share state's mu.
absl::Status mountApp(const MountLayout& layout, const std::string& uid,
                      const std::string& deployid, ShareMode mode = ShareMode::writable,
                      BusyShare busy = BusyShare::refuse);

// Brings every mount of the share of `deployid` under `uid`'s home, where
// the user may have moved it, into `mode`, so that the file manager's copy
// of it, in another mount namespace, changes too. Each mount in the other
// mode (and not covered by another mount at its place) is replaced: a
// StagedMount of the data folder is made in `mode`, the old mount is
// undone by descriptors as unmountApp does it (after checking by mount ID
// that its place holds it), and the staged one is bound onto the same
// folder. Mount and unmount events reach every peer of the homes, where a
// remount would change the service's own copy alone. The share is absent
// for that instant and never in the old mode after it. Returns OK when
// every mount is in `mode`, also when the share is not mounted at all
// (nothing is run; mountApp applies the mode when it is mounted again).
// Errors, after putting back any mount already changed, so the share is
// left as it was:
//   InvalidArgument: as for mountApp; nothing is touched.
//   FailedPrecondition "source root <root> does not exist, ..." when there
//     is no source root: no share's mounts can then be told, nor a new one
//     made, so no mode is in effect that a caller could record.
//   "failed to read mount table <table>: <cause>".
//   mountApp's errors for the source folder.
//   "failed to open target directory <mount point>: <cause>".
//   FailedPrecondition when a mount point holds another mount than the
//     share's, and FailedPrecondition "the share at <mount point> is in
//     use ...; nothing was changed" when the kernel refuses to undo the old
//     mount because a file or folder in it, or in the file manager's copy,
//     is open.
//   StagedMount's errors, and "mount failed: ..." for the bind into the
//     home (the old mode is then bound back).
// Serialized per target with mountApp and unmountApp; never takes
// the share state's mu.
absl::Status setShareMode(const MountLayout& layout, const std::string& uid,
                          const std::string& deployid, ShareMode mode);

// Undoes every mount of the share of `deployid` under `uid`'s home and then
// removes <targetRoot>/<uid>/Korvadel/<deployid> if it is an empty folder
// there (only it: Korvadel and the home stay; a link is not followed).
// Without a source root, a share's mounts cannot be known by what they
// show, and every mount at <targetRoot>/<uid>/Korvadel/<deployid> itself is
// undone as the share's: only this service mounts there.
// Returns OK only when no mount of the share is left under the home, also
// when there was none (then nothing is run or logged); a folder that cannot
// be removed is ignored. Errors:
//   InvalidArgument: as for mountApp; nothing is touched.
//   "failed to read mount table <table>: <cause>".
//   "failed to open target directory <mount point>: <cause>" when a folder
//     on the way to a mount is a symbolic link or not a directory.
//   FailedPrecondition when a mount point holds another mount than the
//     share's (one stacked on it).
//   "umount failed: <run error>, output: <umount's output>"; with `busy`
//     detach, a mount in use is detached instead (BusyShare).
// For each mount it walks from the home to the mount point by descriptors,
// never following a link, checks by mount ID that the folder reached is
// that mount, logs "SYSTEM: Executing umount <mount point>" and runs
// `umount --no-canonicalize /proc/self/fd/3/<name>` with the mount point's
// parent folder as descriptor 3 (a descriptor on the mount itself would
// keep it busy). Serialized per target with mountApp; never takes
// the share state's mu.
absl::Status unmountApp(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid, BusyShare busy = BusyShare::refuse);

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

#endif  // KORVADEL_SHARE_MOUNTER_H_
