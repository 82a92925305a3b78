// A user namespace made for one owner-mapped mount and gone with it: the
// mount keeps what it needs of the namespace, so the descriptor that
// makeUserNamespace returns is closed as soon as the mount is made.
//
// A multi-threaded process cannot unshare a user namespace, and a forked
// child of a large process copies its page tables, which costs tens of
// milliseconds; so the namespace is made by a child that shares this
// process's memory (clone with CLONE_VM | CLONE_NEWUSER) on a small stack
// of its own, makes only raw system calls (it must take no lock and
// allocate nothing in memory it shares), and waits on a pipe until its
// maps are written and its namespace is opened, then ends. It sends no
// signal when it ends and is reaped through its pidfd.
#ifndef KORVADEL_SHARE_MOUNT_USER_NAMESPACE_H_
#define KORVADEL_SHARE_MOUNT_USER_NAMESPACE_H_

#include <string>

#include "absl/status/statusor.h"
#include "share/base/unique_fd.h"

namespace korvadel {

// Makes a user namespace whose uid_map and gid_map are `uidMap` and
// `gidMap` (formatIdMap's text) and returns a descriptor on it. Needs
// CAP_SETUID and CAP_SETGID where this process is, so that it may map ids
// that are not its own, and the gid map needs no "deny" in setgroups then.
// Nothing it started outlives the call. Errors, each with the errno's code
// (ENOSPC: too many user namespaces; EPERM, EINVAL: the kernel refuses),
// but Internal for a map the kernel finds malformed:
//   "cannot make a user namespace: clone: <cause>";
//   "cannot make a user namespace: write /proc/<pid>/uid_map: <cause>" (or
//   gid_map, open /proc/<pid>/ns/user).
absl::StatusOr<UniqueFd> makeUserNamespace(const std::string& uidMap, const std::string& gidMap);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_USER_NAMESPACE_H_
