// Mounts as one mount namespace sees them: the test's own, the service's,
// or the file manager's, where a share is worth what it shows the user.
#ifndef KORVADEL_TESTS_SUPPORT_MOUNT_VIEW_H_
#define KORVADEL_TESTS_SUPPORT_MOUNT_VIEW_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "share/mount/mount_table.h"

namespace korvadel_test {

class MountView {
 public:
  // The namespace of process `pid`; 0 for this process's own.
  explicit MountView(pid_t pid = 0) : pid_(pid) {}

  // Its mount table; empty when it cannot be read.
  korvadel::MountTable Table() const;

  // `path` (absolute) as a process there reaches it: through
  // /proc/<pid>/root, which walks that namespace's mounts.
  std::string Path(const std::string& path) const;

  // The mount points in its table that start with `prefix`, in table order.
  std::vector<std::string> MountPointsUnder(const std::string& prefix) const;

  // How many mounts have `path` as their mount point (2: one stacked on
  // another).
  int MountCount(const std::string& path) const;

  // DataMountsIn its table.
  std::vector<std::string> DataMountsUnder(const std::string& prefix,
                                           const std::string& deployid = "") const;

  // "ro" or "rw" for the one mount of `deployid`'s data below the homes;
  // "" when there is not exactly one.
  std::string ShareMode(const std::string& deployid) const;

 private:
  pid_t pid_;
};

// The mount points that start with `prefix` of the mounts in `table` that
// show an application's data: `deployid`'s, or any application's when empty.
// /tovapp is one tmpfs, so their root is /run/appvar/<deploy ID>.
std::vector<std::string> DataMountsIn(const korvadel::MountTable& table, const std::string& prefix,
                                      const std::string& deployid = "");

// The file manager's namespace (sandbox.h); the test's own outside the
// sandbox.
MountView FileManagerView();

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_MOUNT_VIEW_H_
