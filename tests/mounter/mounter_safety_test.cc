// The target folder lies in a tree the user controls: links and swapped
// folders must never move a mount or a removal out of the home, and
// concurrent requests for one target must not stack mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "share/mount/safe_dir.h"
#include "share/mounter.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using korvadel::mountApp;
using korvadel::unmountApp;

// A copy of the user's tree outside any home, where a followed link would
// lead: an empty share folder that a mount could cover or a removal delete.
const std::string kOutside = "/tovapp/outside";

TEST_F(MountTest, LinksAndNonDirectoriesOnTheWayAreRefused) {
  struct Case {
    const char* name;
    std::string path;  // replaced by a link to its twin under kOutside
    std::string link;  // empty: a plain file instead of a link
    const char* why;
  };
  const Case cases[] = {
      {"home", homesRoot + "/u1", kOutside, "is a symbolic link"},
      {"Korvadel", homesRoot + "/u1/Korvadel", kOutside + "/Korvadel", "is a symbolic link"},
      {"share folder", TargetPath("u1", "app1"), kOutside + "/Korvadel/app1", "is a symbolic link"},
      {"relative link", homesRoot + "/u1/Korvadel", "../../../outside/Korvadel",
       "is a symbolic link"},
      {"Korvadel is a file", homesRoot + "/u1/Korvadel", "", "is not a directory"},
  };
  for (const Case& c : cases) {
    for (bool mounting : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (mounting ? ", share" : ", unshare"));
      SetUp();
      MakeSource("app1");
      fs::create_directories(kOutside + "/Korvadel/app1");
      // For an unshare, something is mounted where a followed link leads.
      if (!mounting) BindMount(appDataRoot + "/app1", kOutside + "/Korvadel/app1");
      fs::create_directories(fs::path(c.path).parent_path());
      if (c.link.empty()) {
        WriteFile(c.path, "");
      } else {
        fs::create_symlink(c.link, c.path);
      }
      const std::vector<std::string> mounts = MountPointsUnder(platformRoot + "/");

      absl::Status status = mounting ? mountApp(PlatformLayout(), "u1", "app1")
                                     : unmountApp(PlatformLayout(), "u1", "app1");
      if (mounting) {
        EXPECT_EQ(status.message(), "failed to create target directory " +
                                        TargetPath("u1", "app1") + ": " + c.path + " " + c.why);
      } else {
        // No mount of the share lies in the home, so there is nothing to
        // undo, and the link is not followed to find any.
        EXPECT_TRUE(status.ok()) << status;
      }
      EXPECT_EQ(MountPointsUnder(platformRoot + "/"), mounts);
      EXPECT_TRUE(fs::is_directory(kOutside + "/Korvadel/app1"));
      EXPECT_EQ(NewLog().find("SYSTEM:"), std::string::npos) << NewLog();
    }
  }
}

// The data folder's own entry is looked at without following it: a link
// there could share anything the service can reach.
TEST_F(MountTest, ALinkOrFileAtTheSourceIsRefusedAndNothingIsMounted) {
  struct Case {
    const char* name;
    std::string link;  // empty: a plain file instead of a link
    const char* why;
  };
  const Case cases[] = {
      {"link to /", "/", "is a symbolic link"},
      {"link to another application's data", appDataRoot + "/app2", "is a symbolic link"},
      {"relative link to another application's data", "app2", "is a symbolic link"},
      {"link to a home", homesRoot + "/u2", "is a symbolic link"},
      {"a file", "", "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MakeSource("app2");
    fs::create_directories(homesRoot + "/u2/Korvadel");
    if (c.link.empty()) {
      WriteFile(appDataRoot + "/evil", "");
    } else {
      fs::create_symlink(c.link, appDataRoot + "/evil");
    }
    const std::set<std::string> tree = Tree();
    const std::vector<std::string> mounts = MountPointsUnder(platformRoot + "/");

    absl::Status status = mountApp(PlatformLayout(), "u1", "evil");
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition) << status;
    EXPECT_EQ(status.message(), "source path " + appDataRoot + "/evil " + c.why);
    EXPECT_EQ(MountPointsUnder(platformRoot + "/"), mounts);
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(NewLog(), "");
  }
}

// One thread keeps swapping the user's Korvadel folder with a link to a
// folder outside the home while shares and unshares run. Whatever
// interleaving happens, nothing outside the home is mounted, unmounted or
// removed.
TEST_F(MountTest, SwappingKorvadelForALinkNeverReachesOutsideTheHome) {
  MakeSource("app1");
  MakeSource("app2");
  // app1's twin outside is empty (a removal would succeed); app2's is
  // mounted (an unmount would succeed).
  fs::create_directories(kOutside + "/Korvadel/app1");
  fs::create_directories(kOutside + "/Korvadel/app2");
  BindMount(appDataRoot + "/app2", kOutside + "/Korvadel/app2");
  fs::create_directories(homesRoot + "/u1/Korvadel");
  fs::create_symlink(kOutside + "/Korvadel", homesRoot + "/u1/Korvadel.swap");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = homesRoot + "/u1/Korvadel", b = homesRoot + "/u1/Korvadel.swap";
    while (!stop) {
      EXPECT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
          << strerror(errno);
      // Long enough for a walk to finish inside one state; far shorter than
      // a command, so the state changes many times while one runs.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // A refused walk returns at once and the next one usually meets the same
  // link, so go on until enough operations got as far as their command.
  auto commandsRun = [&](const std::string& command) {
    const std::string log = NewLog();
    int n = 0;
    for (size_t at = log.find(command); at != std::string::npos; at = log.find(command, at + 1)) {
      ++n;
    }
    return n;
  };
  for (int round = 0; round < 20000; ++round) {
    if (commandsRun("SYSTEM: Executing mount") >= 25 &&
        commandsRun("SYSTEM: Executing umount") >= 25) {
      break;
    }
    for (const char* app : {"app1", "app2"}) {
      (void)mountApp(PlatformLayout(), "u1", app);
      (void)unmountApp(PlatformLayout(), "u1", app);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GE(commandsRun("SYSTEM: Executing mount"), 25);
  EXPECT_GE(commandsRun("SYSTEM: Executing umount"), 25);

  EXPECT_EQ(MountPointsUnder(kOutside), std::vector<std::string>{kOutside + "/Korvadel/app2"});
  EXPECT_TRUE(fs::is_directory(kOutside + "/Korvadel/app1"));
  EXPECT_EQ(ReadFile(kOutside + "/Korvadel/app2/data"), "app2");
  for (const std::string& point : MountPointsUnder(platformRoot + "/")) {
    EXPECT_TRUE(point.rfind(homesRoot + "/u1/", 0) == 0 || point == kOutside + "/Korvadel/app2")
        << point;
    EXPECT_EQ(MountCount(point), 1) << "stacked: " << point;
  }
  // Never two mounts of one share in the home, wherever the swaps left it.
  for (const char* app : {"app1", "app2"}) {
    EXPECT_LE(DataMountsUnder(homesRoot + "/", app).size(), 1u) << app;
  }
}

TEST_F(MountTest, ConcurrentRequestsForOneTargetTakeTurns) {
  MakeSource("app1");
  constexpr int kThreads = 8;
  auto burst = [&](std::function<absl::Status()> op) {
    std::latch start(kThreads);
    std::vector<absl::Status> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = op();
      });
    }
    for (std::thread& t : threads) t.join();
    for (const absl::Status& status : results) EXPECT_TRUE(status.ok()) << status;
  };

  burst([] { return mountApp(PlatformLayout(), "u1", "app1"); });
  EXPECT_EQ(MountCount(TargetPath("u1", "app1")), 1);

  // Unshares racing each other would see the mount gone and fail in umount.
  burst([] { return unmountApp(PlatformLayout(), "u1", "app1"); });
  EXPECT_EQ(MountCount(TargetPath("u1", "app1")), 0);
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
}

TEST_F(MountTest, MountIdsTellAMountPointFromItsParent) {
  MakeSource("app1");
  fs::create_directories("/tovapp/plain");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  auto idOf = [](const std::string& path) {
    korvadel::UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    absl::StatusOr<uint64_t> viaStatx = korvadel::mountIdOf(fd.get());
    absl::StatusOr<uint64_t> viaFdinfo = korvadel::mountIdFromFdinfo(fd.get());
    EXPECT_TRUE(viaStatx.ok() && viaFdinfo.ok()) << path;
    EXPECT_EQ(*viaStatx, *viaFdinfo) << path;
    return *viaStatx;
  };
  EXPECT_EQ(idOf("/tovapp/plain"), idOf(platformRoot));
  EXPECT_EQ(idOf(homesRoot + "/u1/Korvadel"), idOf(homesRoot));
  EXPECT_NE(idOf(TargetPath("u1", "app1")), idOf(homesRoot + "/u1/Korvadel"));
}

}  // namespace
}  // namespace korvadel_test
