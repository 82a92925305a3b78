// The commands through which the mount manager changes the mount table,
// each announced by a "SYSTEM:" line before it runs. Targets are passed to
// the program as descriptors, so the kernel acts on exactly the folder
// that was checked, whatever anyone has renamed or linked since.
#ifndef KORVADEL_SHARE_MOUNT_MOUNT_COMMANDS_H_
#define KORVADEL_SHARE_MOUNT_MOUNT_COMMANDS_H_

#include <string>
#include <vector>

#include "absl/status/status.h"

namespace korvadel {

// Whether a share's mounts let anything write through them. The data
// folder itself stays writable for its application either way.
enum class ShareMode { writable, readOnly };

// Logs "SYSTEM: Executing <line>" and runs `argv` with `fds` passed
// (runCommand). Returns OK when it succeeded; otherwise "<failure>: <run
// error>, output: <its output>" with the run error's code.
absl::Status runMountStep(const std::string& line, const std::vector<std::string>& argv,
                          const std::vector<int>& fds, const char* failure);

// Binds the folder held by `from` onto the folder held by `onto`:
// `mount --no-canonicalize --bind /proc/self/fd/4 /proc/self/fd/3`. The new
// mount copies the read-only flag of the mount `from` lies on, and reaches
// every peer of the mount `onto` lies on. `line` says what for the log.
// Errors: "mount failed: ...".
absl::Status bindMountAt(const std::string& line, int from, int onto);

// Makes the mount whose root `mountRoot` holds read-only:
// `mount --no-canonicalize -o remount,bind,ro /proc/self/fd/3`. Only this
// one mount changes; the kernel tells no peer of it, so it is for mounts no
// user sees (StagedMount). `where` names it in the log. Errors:
// "remount failed: ...".
absl::Status remountReadOnly(int mountRoot, const std::string& where);

// Unmounts the mount point `name` inside the folder held by `parent`:
// `umount --no-canonicalize /proc/self/fd/3/<name>`. A descriptor on the
// mount itself would keep it busy, hence its parent. `where` names it in
// the log. Errors: "umount failed: ..."; one that isBusy when a file or
// folder in the mount, or in a copy of it in a peer, is in use.
absl::Status unmountAt(int parent, const std::string& name, const std::string& where);

// Detaches the mount point `name` inside the folder held by `parent` at
// once, though it is in use: `umount --no-canonicalize --lazy
// /proc/self/fd/3/<name>`. The mount leaves the tree here and in every peer
// and lives on only for what is open in it, until that is closed. Errors:
// "umount failed: ...".
absl::Status detachAt(int parent, const std::string& name, const std::string& where);

// True when `error`, from unmountAt, says that the mount is in use.
bool isBusy(const absl::Status& error);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_MOUNT_COMMANDS_H_
