// A user moves folders of their own home after sharing: the share's mounts
// are still found by what they show, undone by unshare and by stop, and
// never doubled by a second share; another user's shares stay untouched.
// Through the real service, with real mounts in the test's namespace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "share/mounter.h"
#include "share/restore.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

class MovesTest : public MountTest, public ServiceClient {
 protected:
  MovesTest() : ServiceClient("u1") {}
};

TEST_F(MovesTest, UnshareAndStopFindTheShareWhereverTheUserMovedIt) {
  const std::string home = homesRoot + "/u1";
  struct Case {
    const char* name;
    std::function<void()> move;
    std::string movedTo;  // where the share's mount lies after the move
  };
  const Case cases[] = {
      {"Korvadel renamed", [&] { fs::rename(home + "/Korvadel", home + "/Renamed"); },
       home + "/Renamed/app1"},
      {"share folder moved to another folder of the home",
       [&] {
         fs::create_directories(home + "/Documents/old");
         RenameElsewhere(home + "/Korvadel/app1", home + "/Documents/old/app1");
       },
       home + "/Documents/old/app1"},
      {"Korvadel replaced by a link to another user's home",
       [&] {
         fs::rename(home + "/Korvadel", home + "/Korvadel-old");
         fs::create_symlink(homesRoot + "/u2", home + "/Korvadel");
       },
       home + "/Korvadel-old/app1"},
      {"nothing moved", [] {}, home + "/Korvadel/app1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MakeSource("app1");
    MakeSource("app2");
    // Made again for each case: SetUp empties /tovapp, certificates and all.
    ServiceSandbox sandbox(kApps);
    absl::Status started = sandbox.StartService();
    ASSERT_TRUE(started.ok()) << started;
    ExpectRedirectHome(Post("/mount", "deployid=app1"));
    ExpectRedirectHome(Post("/mount", "deployid=app2", "u2"));
    ASSERT_EQ(DataMountsUnder(homesRoot + "/", "app1"),
              std::vector<std::string>{TargetPath("u1", "app1")});

    c.move();
    ASSERT_EQ(DataMountsUnder(homesRoot + "/", "app1"), std::vector<std::string>{c.movedTo});
    MarkLog();
    ExpectRedirectHome(Post("/unmount", "deployid=app1"));
    EXPECT_EQ(DataMountsUnder(homesRoot + "/", "app1"), std::vector<std::string>{});
    EXPECT_NE(NewLog().find("SYSTEM: Executing umount " + c.movedTo + "\n"), std::string::npos)
        << NewLog();
    const bool linked = fs::is_symlink(home + "/Korvadel");
    if (!linked) {
      EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
    }
    EXPECT_EQ(ReadFile(stateFile), "{\n  \"app2\": \"u2\"\n}");
    // The other user's share is where it was, whatever the link offered.
    EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app2"),
              std::vector<std::string>{TargetPath("u2", "app2")});
    EXPECT_EQ(ReadFile(TargetPath("u2", "app2") + "/data"), "app2");

    // Shared again after the move, then stopped: the stop leaves no mount
    // of any application's data anywhere.
    httplib::Result again = Post("/mount", "deployid=app1");
    ASSERT_TRUE(again);
    if (linked) {
      // The link is not followed: the share is refused, nothing mounted.
      EXPECT_EQ(again->status, 200);
      EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app1"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(again->status, 302);
      EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app1"),
                std::vector<std::string>{TargetPath("u1", "app1")});
    }
    EXPECT_EQ(sandbox.StopService(), 0);
    EXPECT_EQ(DataMountsUnder("/"), std::vector<std::string>{});
  }
}

// A share, or the remount of a recorded share at start, after the user
// renamed Korvadel finds the share's mount under the new name: one mount,
// never two.
TEST_F(MountTest, ShareAndRemountAfterARenameNeverStack) {
  MakeSource("app1");
  ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), "u1", "app1").ok());
  fs::rename(homesRoot + "/u1/Korvadel", homesRoot + "/u1/Renamed");
  MarkLog();

  absl::Status again = korvadel::mountApp(PlatformLayout(), "u1", "app1");
  EXPECT_TRUE(again.ok()) << again;
  korvadel::ShareState state;
  state.SharedApps = {{"app1", "u1"}};
  korvadel::restoreMounts(state, korvadel::MountLayout());

  EXPECT_EQ(DataMountsUnder(platformRoot + "/", "app1"),
            std::vector<std::string>{homesRoot + "/u1/Renamed/app1"});
  EXPECT_EQ(NewLog().find("SYSTEM:"), std::string::npos) << NewLog();
  EXPECT_NE(NewLog().find("Restored mount for app1 (uid: u1)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
}

}  // namespace
}  // namespace korvadel_test
