// Read-only shares with real mounts: through a read-only share nothing can
// be written, removed or renamed while the application's own folder stays
// writable; the mode survives a stop and start of the real service, where
// the share is read-only from its first moment; and a toggle that is
// refused or fails leaves the share as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "share/mount/mount_table.h"
#include "share/mounter.h"
#include "share/restore.h"
#include "share/storage.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using korvadel::ShareMode;

// "ro" or "rw" for the one mount of `deployid`'s data below the homes, as
// the user's file manager sees it; "" when there is not exactly one.
std::string ShareMountMode(const std::string& deployid) {
  return FileManagerView().ShareMode(deployid);
}

// The share's folder where the file manager reaches it.
std::string Seen(const std::string& path) { return FileManagerView().Path(path); }

class ReadOnlyTest : public MountTest, public ServiceClient {
 protected:
  ReadOnlyTest() : ServiceClient("u1") {}

  void SetUp() override {
    MountTest::SetUp();
    MakeSource("app1");
    MakeSource("app2");
  }

  void Start() {
    absl::Status started = sandbox_.StartService();
    ASSERT_TRUE(started.ok()) << started;
  }

  ServiceSandbox sandbox_{kApps};
};

TEST_F(ReadOnlyTest, AReadOnlyShareRefusesChangesWhileTheApplicationKeepsWriting) {
  Start();
  ExpectRedirectHome(Post("/mount", "deployid=app1"));
  const std::string share = TargetPath("u1", "app1");
  ASSERT_EQ(ChangeErrors(Seen(share)), AllFailWith(0));

  MarkLog();
  ExpectRedirectHome(Post("/readonly", "deployid=app1&readonly=1"));
  EXPECT_EQ(ShareMountMode("app1"), "ro");
  EXPECT_EQ(ChangeErrors(Seen(share)), AllFailWith(EROFS));
  // The application's own folder stays writable, and what it writes shows.
  EXPECT_EQ(ChangeErrors(appDataRoot + "/app1"), AllFailWith(0));
  WriteFile(appDataRoot + "/app1/fresh", "from the application");
  EXPECT_EQ(ReadFile(Seen(share) + "/fresh"), "from the application");
  // The state file keeps the format that builds without modes read.
  EXPECT_EQ(ReadFile(stateFile), "{\n  \"app1\": \"u1\"\n}");
  EXPECT_EQ(ReadFile(modesFile), "{\n  \"app1\": \"ro\"\n}");
  std::string log = NewLog();
  EXPECT_NE(log.find("AUDIT: User [u1] requested READONLY for DeployID [app1]\n"),
            std::string::npos)
      << log;
  // A new mount in place of the old one, made read-only out of reach: a
  // remount of the share would not reach the file manager.
  EXPECT_EQ(log.find("SYSTEM: Executing mount -o remount,bind,ro " + share), std::string::npos)
      << log;
  const size_t undone = log.find("SYSTEM: Executing umount " + share + "\n");
  ASSERT_NE(undone, std::string::npos) << log;
  EXPECT_NE(log.find("-> " + share + " (read-only)\n", undone), std::string::npos) << log;
  std::string page = Page();
  EXPECT_NE(page.find("data-i18n=\"statusMountedReadOnly\""), std::string::npos);
  EXPECT_NE(page.find("data-i18n=\"makeWritableBtn\""), std::string::npos);

  MarkLog();
  ExpectRedirectHome(Post("/readonly", "deployid=app1&readonly=0"));
  EXPECT_EQ(ShareMountMode("app1"), "rw");
  EXPECT_EQ(ChangeErrors(Seen(share)), AllFailWith(0));
  EXPECT_EQ(ReadFile(modesFile), "{}");
  log = NewLog();
  EXPECT_NE(log.find("AUDIT: User [u1] requested WRITABLE for DeployID [app1]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SYSTEM: Executing umount " + share + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-> " + share + "\n"), std::string::npos) << log;
}

TEST_F(ReadOnlyTest, TheModeSurvivesAStopAndStartAndGoesWithTheShare) {
  Start();
  ExpectRedirectHome(Post("/mount", "deployid=app1"));
  ExpectRedirectHome(Post("/mount", "deployid=app2"));
  ExpectRedirectHome(Post("/readonly", "deployid=app1&readonly=1"));
  ASSERT_EQ(sandbox_.StopService(), 0);
  EXPECT_EQ(DataMountsUnder("/"), std::vector<std::string>{});

  MarkLog();
  Start();
  EXPECT_EQ(ShareMountMode("app1"), "ro");
  EXPECT_EQ(ShareMountMode("app2"), "rw");
  EXPECT_EQ(ChangeErrors(Seen(TargetPath("u1", "app1"))), AllFailWith(EROFS));
  EXPECT_EQ(ChangeErrors(Seen(TargetPath("u1", "app2"))), AllFailWith(0));
  const std::string log = NewLog();
  EXPECT_NE(log.find("Restored read-only mount for app1 (uid: u1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Restored mount for app2 (uid: u1)\n"), std::string::npos) << log;
  // Never writable in the home: made read-only where no user reaches it,
  // then bound into the home, and the staging mount and folder are gone.
  const size_t remounted =
      log.find("SYSTEM: Executing mount -o remount,bind,ro /tovapp/var/mount-staging/");
  const size_t bound = log.find("SYSTEM: Executing mount --bind /tovapp/var/mount-staging/");
  ASSERT_NE(remounted, std::string::npos) << log;
  EXPECT_LT(remounted, bound);
  EXPECT_NE(log.find("-> " + TargetPath("u1", "app1") + " (read-only)\n", bound),
            std::string::npos);
  EXPECT_EQ(log.find("SYSTEM: Executing mount --bind /tovapp/run/appvar/app1 -> " +
                     TargetPath("u1", "app1")),
            std::string::npos)
      << log;
  // In the service's own namespace, where the staging mounts are made.
  EXPECT_EQ(MountView(sandbox_.service().pid()).MountPointsUnder(dataDir),
            std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(stagingDir));

  // Unsharing a read-only share undoes it and drops its mode; shared again,
  // it starts writable.
  ExpectRedirectHome(Post("/unmount", "deployid=app1"));
  EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app1"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
  EXPECT_EQ(ReadFile(stateFile), "{\n  \"app2\": \"u1\"\n}");
  EXPECT_EQ(ReadFile(modesFile), "{}");
  ExpectRedirectHome(Post("/mount", "deployid=app1"));
  EXPECT_EQ(ShareMountMode("app1"), "rw");
}

// A toggle that is refused or fails changes neither the mount nor the
// files, and says why in the banner.
TEST_F(ReadOnlyTest, RefusedAndFailedTogglesLeaveTheShareAsItWas) {
  Start();
  ExpectRedirectHome(Post("/mount", "deployid=app1"));
  const std::string state = ReadFile(stateFile);
  struct Case {
    const char* name;
    std::string body, uid;
    httplib::Headers headers;
    int status;
    std::string banner;  // the banner begins with this; "" for none
    std::function<void()> before = [] {};
  } cases[] = {
      {"another user's share",
       "deployid=app1&readonly=1",
       "u2",
       {},
       200,
       "设置只读失败: 该应用已被其他用户共享"},
      {"a deploy ID nobody shared",
       "deployid=app2&readonly=1",
       "u1",
       {},
       200,
       "设置只读失败: 该应用尚未共享"},
      {"from another site",
       "deployid=app1&readonly=1",
       "u1",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       ""},
      {"from another origin",
       "deployid=app1&readonly=1",
       "u1",
       {{"Origin", "http://evil.example"}},
       403,
       ""},
      {"a mode that is neither 1 nor 0",
       "deployid=app1&readonly=yes",
       "u1",
       {},
       200,
       "设置只读失败: readonly 字段须为 1 或 0"},
      {"no deploy ID", "readonly=1", "u1", {}, 200, "Deploy ID 不能为空"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/readonly", c.body, c.uid, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.banner.empty()) {
      EXPECT_NE(res->body.find("<div class=\"error-banner\">" + c.banner), std::string::npos)
          << res->body;
    }
    EXPECT_EQ(ShareMountMode("app1"), "rw");
    EXPECT_EQ(ChangeErrors(Seen(TargetPath("u1", "app1"))), AllFailWith(0));
    EXPECT_EQ(ReadFile(stateFile), state);
    EXPECT_FALSE(fs::exists(modesFile));
  }
  EXPECT_EQ(NewLog().find("SYSTEM: Executing mount -o"), std::string::npos) << NewLog();

  // A file open through the share keeps the kernel from taking its mount
  // away: the share is in use, which the page says, and stays writable.
  const int writer = open((TargetPath("u1", "app1") + "/data").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  auto busy = Post("/readonly", "deployid=app1&readonly=1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  EXPECT_NE(busy->body.find("<div class=\"error-banner\">设置只读失败: the share at " +
                            TargetPath("u1", "app1") + " is in use"),
            std::string::npos)
      << busy->body;
  EXPECT_NE(NewLog().find("Failed to make read-only app1: the share at "), std::string::npos);
  close(writer);
  EXPECT_EQ(ShareMountMode("app1"), "rw");
  // Recorded read-only before the attempt, and put back after it.
  EXPECT_EQ(ReadFile(modesFile), "{}");
  EXPECT_NE(Page().find("data-i18n=\"makeReadOnlyBtn\""), std::string::npos);
}

// The mount manager on its own: a share the user moved is made read-only
// where it lies; a share not mounted takes its mode at its next mount; and
// mounting a share that is mounted in the other mode brings it into the
// asked one.
TEST_F(MountTest, TheModeFollowsTheShareWhereverItIsMounted) {
  MakeSource("app1");
  ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), "u1", "app1").ok());
  fs::rename(homesRoot + "/u1/Korvadel", homesRoot + "/u1/Renamed");
  const std::string moved = homesRoot + "/u1/Renamed/app1";

  absl::Status made = korvadel::setShareMode(PlatformLayout(), "u1", "app1", ShareMode::readOnly);
  ASSERT_TRUE(made.ok()) << made;
  EXPECT_EQ(ShareMountMode("app1"), "ro");
  EXPECT_EQ(ChangeErrors(moved), AllFailWith(EROFS));
  MarkLog();
  EXPECT_TRUE(korvadel::setShareMode(PlatformLayout(), "u1", "app1", ShareMode::readOnly).ok());
  EXPECT_EQ(NewLog(), "");  // already read-only: nothing to run

  // A leftover writable mount of a share recorded read-only is made
  // read-only at start, not mounted a second time.
  ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), "u1", "app1", ShareMode::writable).ok());
  EXPECT_EQ(ShareMountMode("app1"), "rw");
  korvadel::ShareState state;
  state.SharedApps = {{"app1", "u1"}};
  state.ReadOnlyApps = {"app1"};
  korvadel::restoreMounts(state, korvadel::MountLayout());
  EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app1"), std::vector<std::string>{moved});
  EXPECT_EQ(ShareMountMode("app1"), "ro");

  ASSERT_TRUE(korvadel::unmountApp(PlatformLayout(), "u1", "app1").ok());
  MarkLog();
  EXPECT_TRUE(korvadel::setShareMode(PlatformLayout(), "u1", "app1", ShareMode::writable).ok());
  EXPECT_EQ(NewLog(), "");  // nothing mounted: nothing to run
  ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), "u1", "app1", ShareMode::readOnly).ok());
  EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app1"),
            std::vector<std::string>{TargetPath("u1", "app1")});
  EXPECT_EQ(ShareMountMode("app1"), "ro");
}

}  // namespace
}  // namespace korvadel_test
