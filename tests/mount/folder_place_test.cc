// Where a folder lies in its file system, whichever mount shows it: the
// comparison by path, and the places the kernel gives bound, nested,
// renamed and removed folders, in the test's sandbox.
#include "share/mount/folder_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_paths.h"

namespace korvadel {
namespace {

namespace fs = std::filesystem;
using korvadel_test::platformRoot;

TEST(FolderPlace, NestingIsByDeviceAndWholeComponents) {
  const FolderPlace var{.major = 0, .minor = 40, .path = "/var"};
  struct Case {
    const char* name;
    FolderPlace folder;
    Nesting want;
  } cases[] = {
      {"the same", {0, 40, "/var"}, Nesting::same},
      {"below", {0, 40, "/var/logs"}, Nesting::within},
      {"far below", {0, 40, "/var/logs/old/x"}, Nesting::within},
      {"above", {0, 40, "/"}, Nesting::holds},
      {"a name that only begins alike", {0, 40, "/variable"}, Nesting::apart},
      {"a name that is a beginning of it", {0, 40, "/va"}, Nesting::apart},
      {"beside it", {0, 40, "/run/appvar/x"}, Nesting::apart},
      {"the same path on another device", {0, 41, "/var/logs"}, Nesting::apart},
      {"another major", {8, 40, "/var"}, Nesting::apart},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nestingOf(c.folder, var), c.want) << c.name;
  }
  EXPECT_EQ(nestingOf(var, {0, 40, "/"}), Nesting::within);
  EXPECT_EQ(describePlace({0, 40, "/var/logs"}), "/var/logs on device 0:40");
}

// The place of the folder open at `fd`, from a fresh read of the table.
std::optional<FolderPlace> PlaceOfOpen(int fd) {
  absl::StatusOr<MountTable> table = readMountInfo();
  EXPECT_TRUE(table.ok());
  absl::StatusOr<std::optional<FolderPlace>> place = placeOf(fd, *table, "folder");
  EXPECT_TRUE(place.ok()) << place.status();
  return place.ok() ? *place : std::nullopt;
}

std::string Describe(const std::optional<FolderPlace>& place) {
  return place ? describePlace(*place) : "nowhere";
}

// /tovapp is a tmpfs of its own in the sandbox, so a folder's path in its
// file system is its path below /tovapp.
TEST(FolderPlace, AFolderIsPlacedWhereItLiesHoweverItIsBoundOrMoved) {
  struct stat st;
  ASSERT_EQ(stat(platformRoot.c_str(), &st), 0);
  const std::string device =
      " on device " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  fs::create_directories(platformRoot + "/var/logs/old");
  fs::create_directories(platformRoot + "/run/appvar/x");
  ASSERT_EQ(mount((platformRoot + "/var/logs").c_str(), (platformRoot + "/run/appvar/x").c_str(),
                  nullptr, MS_BIND, nullptr),
            0)
      << strerror(errno);

  auto open = [](const std::string& path) {
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  };
  const int var = open(platformRoot + "/var");
  const int bound = open(platformRoot + "/run/appvar/x");
  const int below = open(platformRoot + "/run/appvar/x/old");
  ASSERT_GE(var, 0);
  ASSERT_GE(bound, 0);
  ASSERT_GE(below, 0);
  EXPECT_EQ(Describe(PlaceOfOpen(var)), "/var" + device);
  EXPECT_EQ(Describe(PlaceOfOpen(bound)), "/var/logs" + device);
  EXPECT_EQ(Describe(PlaceOfOpen(below)), "/var/logs/old" + device);

  // Renamed after it was bound and opened, it is placed where it lies now.
  fs::rename(platformRoot + "/var/logs", platformRoot + "/var/kept");
  EXPECT_EQ(Describe(PlaceOfOpen(bound)), "/var/kept" + device);
  EXPECT_EQ(Describe(PlaceOfOpen(below)), "/var/kept/old" + device);

  // Removed, it lies nowhere.
  fs::remove(platformRoot + "/run/appvar/x/old");
  EXPECT_EQ(Describe(PlaceOfOpen(below)), "nowhere");

  close(var);
  close(bound);
  close(below);
  umount((platformRoot + "/run/appvar/x").c_str());
}

}  // namespace
}  // namespace korvadel
