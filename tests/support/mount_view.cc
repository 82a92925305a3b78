/*
 * Reads the mount table of one process's mount namespace from procfs, by pid or for this process
 * when the pid is 0, and answers questions about it. Each query rereads the table, so it sees the
 * mounts as they stand at that moment. DataMountsIn works on a table already read, for callers
 * that keep one.
 */
#include "tests/support/mount_view.h"

#include <algorithm>

#include "tests/support/sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {

korvadel::MountTable MountView::Table() const {
  const std::string path =
      pid_ == 0 ? "/proc/self/mountinfo" : "/proc/" + std::to_string(pid_) + "/mountinfo";
  // A table that cannot be read comes back empty, so the queries below then find nothing.
  return korvadel::readMountInfo(path).value_or(korvadel::MountTable{});
}

std::string MountView::Path(const std::string& path) const {
  return pid_ == 0 ? path : "/proc/" + std::to_string(pid_) + "/root" + path;
}

std::vector<std::string> MountView::MountPointsUnder(const std::string& prefix) const {
  std::vector<std::string> under;
  for (const korvadel::MountEntry& entry : Table()) {
    // A plain string prefix test, with no separator implied.
    if (entry.mountPoint.rfind(prefix, 0) == 0) under.push_back(entry.mountPoint);
  }
  return under;
}

int MountView::MountCount(const std::string& path) const {
  const korvadel::MountTable table = Table();
  return static_cast<int>(std::count_if(
      table.begin(), table.end(), [&](const auto& entry) { return entry.mountPoint == path; }));
}

std::vector<std::string> MountView::DataMountsUnder(const std::string& prefix,
                                                    const std::string& deployid) const {
  return DataMountsIn(Table(), prefix, deployid);
}

std::vector<std::string> DataMountsIn(const korvadel::MountTable& table, const std::string& prefix,
                                      const std::string& deployid) {
  const std::string data = "/run/appvar/" + deployid;
  std::vector<std::string> under;
  for (const korvadel::MountEntry& entry : table) {
    if (entry.mountPoint.rfind(prefix, 0) != 0) continue;
    // With deployid "d1" only the roots "/run/appvar/d1" and "/run/appvar/d1//deleted" count, not
    // "/run/appvar/d10". With an empty deployid, data is "/run/appvar/", so every application's
    // folder counts.
    bool shows = deployid.empty() ? entry.root.rfind(data, 0) == 0
                                  : entry.root == data || entry.root == data + "//deleted";
    if (shows) under.push_back(entry.mountPoint);
  }
  return under;
}

std::string MountView::ShareMode(const std::string& deployid) const {
  std::vector<std::string> modes;
  for (const korvadel::MountEntry& entry : Table()) {
    if (entry.mountPoint.rfind(homesRoot + "/", 0) == 0 &&
        entry.root == "/run/appvar/" + deployid) {
      // The options field of a mount begins with its "ro" or "rw" flag. Two stacked mounts give
      // two modes, and so "".
      modes.push_back(entry.options.substr(0, 2));
    }
  }
  return modes.size() == 1 ? modes[0] : "";
}

// Clamping turns the -1 given outside the sandbox into 0, this process's own namespace.
MountView FileManagerView() { return MountView(std::max<pid_t>(FileManagerPid(), 0)); }

}  // namespace korvadel_test
