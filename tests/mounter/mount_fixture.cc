#include "mount_fixture.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "log.h"
#include "mount_table.h"
#include "support/service_process.h"

namespace korvadel_test {

namespace fs = std::filesystem;

namespace {

korvadel::MountTable Table() {
  absl::StatusOr<korvadel::MountTable> table = korvadel::readMountInfo();
  EXPECT_TRUE(table.ok()) << table.status();
  return table.value_or(korvadel::MountTable{});
}

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  for (const korvadel::MountEntry& entry : Table()) points.push_back(entry.mountPoint);
  return points;
}

}  // namespace

std::string Target(const std::string& uid, const std::string& deployid) {
  return kHome + "/" + uid + "/Korvadel/" + deployid;
}

int MountCount(const std::string& path) {
  std::vector<std::string> points = MountPoints();
  return static_cast<int>(std::count(points.begin(), points.end(), path));
}

std::vector<std::string> MountPointsUnder(const std::string& prefix) {
  std::vector<std::string> under;
  for (const std::string& point : MountPoints()) {
    if (point.rfind(prefix, 0) == 0) under.push_back(point);
  }
  return under;
}

bool IsMounted(const std::string& path) { return MountCount(path) > 0; }

std::vector<std::string> DataMountsUnder(const std::string& prefix,
                                         const std::string& deployid) {
  const std::string data = "/run/appvar/" + deployid;
  std::vector<std::string> under;
  for (const korvadel::MountEntry& entry : Table()) {
    if (entry.mountPoint.rfind(prefix, 0) != 0) continue;
    bool shows = deployid.empty() ? entry.root.rfind(data, 0) == 0
                                  : entry.root == data || entry.root == data + "//deleted";
    if (shows) under.push_back(entry.mountPoint);
  }
  return under;
}

void RenameElsewhere(const std::string& from, const std::string& to) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Everything in the sandbox is private, so nothing done here reaches
    // the test's namespace but the rename itself.
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    for (const std::string& point : MountPointsUnder(kHome + "/")) {
      umount2(point.c_str(), MNT_DETACH);
    }
    _exit(rename(from.c_str(), to.c_str()) == 0 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << from << " -> " << to << ": status " << status;
}

void BindMount(const std::string& source, const std::string& target) {
  ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << source << " -> " << target << ": " << strerror(errno);
}

void MountTest::SetUp() {
  // Later mounts first, so that stacked and nested ones come off.
  std::vector<std::string> mounts = MountPointsUnder("/tovapp/");
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    umount2(it->c_str(), MNT_DETACH);
  }
  fs::create_directories(fs::path(kLog).parent_path());
  for (const char* dir : {"/tovapp", "/tovapp/var"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (entry.path() != "/tovapp/var" && entry.path() != "/tovapp/var/logs") {
        fs::remove_all(entry.path());
      }
    }
  }
  static const bool logOpened = [] {
    absl::Status opened = korvadel::OpenLogFile(kLog);
    EXPECT_TRUE(opened.ok()) << opened;
    return true;
  }();
  (void)logOpened;
  MarkLog();
}

void MountTest::MarkLog() { logStart_ = ReadFile(kLog).size(); }

void MountTest::MakeSource(const std::string& deployid) {
  WriteFile(kAppvar + "/" + deployid + "/data", deployid);
}

std::string MountTest::NewLog() const { return ReadFile(kLog).substr(logStart_); }

std::set<std::string> MountTest::Tree() {
  std::set<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator("/tovapp")) {
    if (entry.path() != kLog) paths.insert(entry.path());
  }
  return paths;
}

}  // namespace korvadel_test
