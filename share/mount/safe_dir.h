// Directories reached through descriptors, one component at a time, so that
// a user who owns part of a tree cannot redirect a privileged operation with
// a symbolic link or by swapping a folder between the check and the use.
#ifndef KORVADEL_SHARE_MOUNT_SAFE_DIR_H_
#define KORVADEL_SHARE_MOUNT_SAFE_DIR_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"

namespace korvadel {

// Opens the directory at the absolute `path` as an O_PATH descriptor,
// following symbolic links: use it only for a path this service trusts.
// With `create`, each missing component is made with mode 0755 less the
// umask. Errors: NotFound when a component is missing and !create;
// otherwise the failing step's error naming the component
// ("mkdir /tovapp/run: Read-only file system").
absl::StatusOr<UniqueFd> openDirectory(const std::string& path, bool create);

// Opens the directory `name` (one component, not "." or "..") inside the
// directory `parent` as an O_PATH descriptor, never following a symbolic
// link. `path` is the component's full path, used in messages only. With
// `create`, a missing directory is made with mode 0755 less the umask; one
// that appears meanwhile is fine. Errors: NotFound when it is missing and
// !create; FailedPrecondition "<path> is a symbolic link" or
// "<path> is not a directory"; otherwise the failing step's error naming
// `path`.
absl::StatusOr<UniqueFd> openSubdirectory(int parent, const std::string& name,
                                          const std::string& path, bool create);

// Returns the ID of the mount that holds what `fd` refers to; for the root
// of a mount that is the mount itself, not the one it covers. Errors: the
// failing call's error.
absl::StatusOr<uint64_t> mountIdOf(int fd);

// The same ID as the kernel reports it in /proc/self/fdinfo; mountIdOf's
// way on kernels whose statx does not know mount IDs.
absl::StatusOr<uint64_t> mountIdFromFdinfo(int fd);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_SAFE_DIR_H_
