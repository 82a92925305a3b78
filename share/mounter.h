// The bind-mount manager: shares an application's data directory into a
// user's home by a bind mount, undoes it, and re-creates or undoes the
// mounts of every recorded share at start and stop.
//
// The mount table and the folders on disk are the only record of what is
// mounted; this unit never changes the share state. The target folder lies
// in a tree the user controls, so it is reached and mounted on through
// descriptors, never by following the user's links.
#ifndef KORVADEL_SHARE_MOUNTER_H_
#define KORVADEL_SHARE_MOUNTER_H_

#include <string>

#include "absl/status/status.h"
#include "storage.h"

namespace korvadel {

// Where shares come from and go to, and the table that tells what is
// mounted. The defaults are the platform's.
struct MountLayout {
  // One data directory per deployed application, named by its deploy ID.
  std::string sourceRoot = "/tovapp/run/appvar";
  // One home per user, named by the user ID. Trusted up to here; everything
  // below belongs to the user.
  std::string targetRoot = "/tovapp/run/home";
  std::string mountTable = "/proc/mounts";
};

// The folder in each home that holds the shares.
inline constexpr char shareFolderName[] = "Korvadel";

// Returns where the share of `deployid` by `uid` is mounted:
// <targetRoot>/<uid>/Korvadel/<deployid>. Checks nothing.
std::string shareTargetPath(const std::string& targetRoot, const std::string& uid,
                            const std::string& deployid);

// True when some line of `mountTable` has `path` as its second field, byte
// for byte and as the table writes it (an escaped blank "\040" is not
// decoded). False when the table cannot be read.
bool isMounted(const std::string& path, const std::string& mountTable);
bool isMounted(const std::string& path);

// Bind-mounts <sourceRoot>/<deployid> onto
// <targetRoot>/<uid>/Korvadel/<deployid>. Returns OK when the target is
// mounted: already (then nothing is created, run or logged), whether the
// mount table lists it at that path or the folder is a mount point under
// another name, or now.
// Errors:
//   InvalidArgument: `uid` or `deployid` is empty, "." or "..", or holds
//     "/" or NUL; nothing is touched.
//   "source path does not exist: <source>"; no folder is created.
//   "failed to create target directory <target>: <cause>", also when the
//     home, its Korvadel folder or the target is a symbolic link or not a
//     directory (the cause names which).
//   "mount failed: <run error>, output: <mount's output>"; the created
//     folders stay.
// Creates missing folders with mode 0755 less the umask, logs
// "SYSTEM: Executing mount --bind <source> -> <target>", and runs
// `mount --no-canonicalize --bind <source> /proc/self/fd/3` with the checked
// target folder as descriptor 3. Calls for one target take turns from the
// mount-table check to the end of the command; never takes globalState.mu.
absl::Status mountApp(const MountLayout& layout, const std::string& uid,
                      const std::string& deployid);
absl::Status mountApp(const std::string& uid, const std::string& deployid);

// Undoes the share of `deployid` for `uid` and removes the emptied target
// folder (only it: Korvadel and the home stay). Returns OK when any folder
// on the way to the target is missing (nothing is run or logged) or when
// `umount` succeeded; a folder that cannot be removed afterwards is
// ignored. Errors:
//   InvalidArgument: as for mountApp; nothing is touched.
//   "failed to open target directory <target>: <cause>" when the home, its
//     Korvadel folder or the target is a symbolic link or not a directory.
//   "umount failed: <run error>, output: <umount's output>", also when the
//     folder is not a mount point; the folder stays.
// Logs "SYSTEM: Executing umount <target>" and runs
// `umount --no-canonicalize` on the folder as a descriptor path: through the
// Korvadel folder's descriptor when the folder is a mount point (a
// descriptor on the mount itself would keep it busy), else through its own.
// Serialized per target with mountApp; never takes globalState.mu.
absl::Status unmountApp(const MountLayout& layout, const std::string& uid,
                        const std::string& deployid);
absl::Status unmountApp(const std::string& uid, const std::string& deployid);

// Copies state.SharedApps under state.mu, releases it, and then calls
// mountApp for each share in turn, logging
// "Restored mount for <deployid> (uid: <uid>)" (also when it was already
// mounted) or "Failed to restore mount for <deployid> (uid: <uid>): <error>".
// The share state is not changed.
void restoreMounts(ShareState& state, const MountLayout& layout);
// On globalState and the platform's layout; called once at start-up.
void restoreMounts();

// Copies state.SharedApps under state.mu, releases it, and then calls
// unmountApp for each share in turn, logging "Unmounted <deployid>" (also
// when there was no folder) or "Failed to unmount <deployid>: <error>".
// The share state is not changed, so every share comes back at next start.
void cleanupMounts(ShareState& state, const MountLayout& layout);
// On globalState and the platform's layout; called once by the stop task.
void cleanupMounts();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNTER_H_
