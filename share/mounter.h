// The bind-mount manager: shares an application's data directory into a
// user's home by a bind mount, changes its mode and undoes it, mounts the
// recorded shares again at start and undoes them at stop. One owner, the
// Mounter, holds the layout, the per-target turns and the recovery; each
// operation reads the mount table once (MountReading), decides from that
// snapshot and acts, reading again only to see what its own change did.
// Every new mount of a share is made in one place (NewShareMount).
//
// The mount table and the folders on disk are the only record of what is
// mounted; this unit never changes the share state. The target folder lies
// in a tree the user controls, so it is reached, mounted on and unmounted
// through descriptors, never by following the user's links, and a share's
// mounts are found by what they show, not by where they are.
#ifndef KORVADEL_SHARE_MOUNTER_H_
#define KORVADEL_SHARE_MOUNTER_H_

#include <atomic>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "share/base/keyed_mutex.h"
#include "share/base/unique_fd.h"
#include "share/mount/mount_commands.h"
#include "share/mount/mount_layout.h"
#include "share/mount/opened_share.h"
#include "share/mount/recovery_plan.h"
#include "share/mount/share_owners.h"
#include "share/mount/share_snapshot.h"

namespace korvadel {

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
// All this holds for a share whose home (<targetRoot>/<uid>) and data
// folder have the same owner. Otherwise the mount is made as the owners
// call for (readOwners, mountForOwners): with the kernel's mount calls, in
// its mode and with nosuid and nodev before it is attached, mapped so that
// the application's files show as the home owner's and new files land as
// the application's ("SYSTEM: Mounting <source> -> <target> with owners
// mapped (...)"), or unmapped where the data belongs to root or the owners
// cannot be mapped ("SYSTEM: Mounting <source> -> <target> (...)").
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
// for that instant and never in the old mode after it. A share whose
// owners call for the mount calls gets its new mount from them, as
// mountApp makes it; where the kernel mounts beneath (kernelMountsBeneath)
// it goes beneath the old mount before that is undone, so the share is
// never absent. If the old one is then found in use, the new one stays
// beneath it, out of sight, and serves the next change to that mode. Returns OK when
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

// Lets the stop end a recovery that is under way, so that start and stop
// never overlap: Mounter::recover holds it while it mounts each share, and
// looks at it before each one.
class RestoreStop {
 public:
  // Waits for the share being restored, if any; no later one is restored.
  void stop() ABSL_LOCKS_EXCLUDED(mounting_);

 private:
  friend class Mounter;
  // Set before stop() waits, so that the recovery, which takes the mutex
  // again right after each share, sees it at once.
  std::atomic<bool> stopped_{false};
  // Held by the recovery while it mounts one share; taken before that
  // share's target turn.
  absl::Mutex mounting_;
};

// The owner of the mounts of one tree of homes. Copies of a layout share
// its turns, so Mounters made from copies of one layout take turns with one
// another: a Mounter is cheap to make, and the entry points above make one
// per call.
//
// Lock order: RestoreStop's mounting_, then one target's turn (the turns of
// two targets are never held together); the share state's mu is never held
// by a caller of any of these, and the operations take no other lock.
class Mounter {
 public:
  explicit Mounter(MountLayout layout);

  // mountApp, setShareMode and unmountApp.
  absl::Status share(const std::string& uid, const std::string& deployid, ShareMode mode,
                     BusyShare busy);
  absl::Status changeMode(const std::string& uid, const std::string& deployid, ShareMode mode);
  absl::Status unshare(const std::string& uid, const std::string& deployid, BusyShare busy);

  // The start: reads the table once and plans (planRecovery), then acts.
  // Undoes the staging left-overs; logs where the homes lie and how mount
  // events travel from there ("Homes <targetRoot> lie on mount <mount
  // point>, propagation: shared"), with a "Warning: ..." when the homes
  // mount is not shared, since no share then reaches the file manager;
  // sweeps the unrecorded mounts, warning of those elsewhere in a home
  // (sweep); and then brings each recorded share into its recorded mode in
  // turn, a copy in use that should be read-only detached (BusyShare),
  // logging "Restored mount for <deployid> (uid: <uid>)" ("Restored
  // read-only mount ..." for a read-only one; also when it was mounted in
  // its mode already, when nothing is run unless its mount is not what its
  // owners now call for: refitOwners) or "Failed to restore mount for
  // <deployid> (uid: <uid>): <error>". Once `stop` has been stopped, no
  // further share is mounted ("Restore stopped ...").
  //
  // A copy in use that is detached, here, at the stop or in the sweep,
  // lives on for what was open in it: the log says "Files and folders
  // opened in <mount point> before it was detached may still be written
  // until they are closed", and the share is noted in
  // layout.detachedCopies, for its card, until it is changed again.
  void recover(const ShareRecords& records, RestoreStop* stop = nullptr)
      ABSL_LOCKS_EXCLUDED(stop->mounting_);

  // The stop: reads the table once, undoes every mount of each recorded
  // share under its user's home, detaching one in use, logging "Unmounted
  // <deployid>" (also when there was nothing to undo) or "Failed to unmount
  // <deployid>: <error>", and then sweeps without warnings.
  void cleanUp(const std::map<std::string, std::string>& shares);

 private:
  // Which of a share's mounts an unshare undoes.
  enum class MountsToUndo {
    inHome,    // every mount of the share under the user's home
    atTarget,  // only those at <home>/Korvadel/<deploy ID>
  };

  // What one operation did to a share's mounts.
  struct Changes {
    // A mount was made or undone.
    bool made = false;
    // A copy in use was detached rather than undone (BusyShare::detach).
    bool detached = false;
  };
  // Keeps the share's card in step with what an operation did: a detached
  // copy is noted in layout.detachedCopies, and any other change forgets
  // an earlier note, since the card then shows the share as it is.
  void tell(const SharePlace& place, const Changes& changes);

  // The per-target turn of the share at `place`: held from the check to
  // the end of the command.
  KeyedMutex::Lock turnOf(const SharePlace& place);

  // share(), with the share's mounts from `plan` when one is given.
  absl::Status shareFrom(const std::string& uid, const std::string& deployid, ShareMode mode,
                         BusyShare busy, const RecoveryPlan* plan);
  // Mounts the opened share in `mode` when `now` finds it unmounted, else
  // brings its mounts into `mode`, and with `refit` (at start) replaces
  // those made for other owners too (refitOwners).
  absl::Status shareOnto(const OpenedShare& share, const ShareSnapshot& now, ShareMode mode,
                         BusyShare busy, bool refit, Changes& changes);
  // Brings every seen mount in `now` into `mode`; when one fails, those
  // already changed are put back in the mode each had.
  absl::Status applyMode(const OpenedShare& share, const ShareOwners& owners,
                         const ShareSnapshot& now, ShareMode mode, BusyShare busy,
                         Changes& changes);
  // Puts a new mount in `mode`, made as `owners` call for, in place of
  // `mount`, one of `now`'s.
  absl::Status replaceMount(const OpenedShare& share, const ShareOwners& owners,
                            const ShareSnapshot& now, const ShareMount& mount, ShareMode mode,
                            BusyShare busy, Changes& changes);
  // Replaces each seen mount of `now` in `mode` that is not what `owners`
  // call for (whyNotForOwners), logging "The mount at <mount point> is not
  // made as its owners call for (<why>); replacing it"; one in use stays
  // ("Warning: the mount at <mount point> stays as it is: <error>"), and
  // still shares it.
  void refitOwners(const OpenedShare& share, const ShareOwners& owners, const ShareSnapshot& now,
                   ShareMode mode, Changes& changes);

  // unshare() of the mounts `which` names, with the share's mounts from
  // `plan` when one is given.
  absl::Status unshareFrom(const std::string& uid, const std::string& deployid, MountsToUndo which,
                           BusyShare busy, const RecoveryPlan* plan);
  // Undoes the share's mounts that `which` names, top first, and then
  // removes its empty target folder. The caller holds the target's turn.
  absl::Status undoMounts(const SharePlace& place, const ShareSnapshot& first,
                          const UniqueFd* sourceRoot, MountsToUndo which, BusyShare busy,
                          Changes& changes);
  absl::Status unmountOne(const SharePlace& place, const MountEntry& entry, BusyShare busy,
                          Changes& changes);

  // A mount of the data of a deploy ID at <targetRoot>/<uid>/Korvadel/
  // <deploy ID> that no record holds is what a kill between a mount and its
  // record left: undone, detached when in use, so that no copy outlives its
  // record (another user may share the application next), and logged
  // ("Undid the mount of <deployid> at <path>: no share of it is recorded
  // for <uid>", or "Failed to undo ..."). Mounts of data elsewhere in a
  // home are not this service's to undo: with `warnOfOthers`, each is
  // logged ("Warning: the data of ... is mounted at ..., but no share of it
  // is recorded for ...; left as it is").
  void sweep(const RecoveryPlan& plan, bool warnOfOthers);

  const MountLayout layout_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNTER_H_
