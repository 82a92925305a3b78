#include "mount_fixture.h"

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "log.h"
#include "support/service_process.h"

namespace korvadel_test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::istringstream table(ReadFile("/proc/mounts"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (fields >> device >> point) points.push_back(point);
  }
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
