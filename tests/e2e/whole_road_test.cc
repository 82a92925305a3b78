// The road a user and an operator take with the real service: share through
// HTTP, use the files through the share, unshare; restart and find the
// shares again; stop and find every share undone with the record intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/e2e/e2e_env.h"
#include "tests/support/service_process.h"
#include "tests/support/service_test.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

// Three applications under "default"; their deploy_id values match the sources SetUp makes, and
// two of the titles are non-ASCII text.
constexpr char kFixture[] = R"json({
  "default": [
    {"appid": "org.photos.album", "deploy_id": "photos", "title": "相册"},
    {"appid": "org.notes", "deploy_id": "notes", "title": "Notes"},
    {"appid": "cloud.nimbrel.calendar", "deploy_id": "calendar", "title": "日历"}
  ]
})json";

// Hands the listing to ServiceTest and makes each application's source before every test; each
// test starts the service itself with Start().
class E2eWholeRoad : public ServiceTest {
 protected:
  E2eWholeRoad() : ServiceTest(kFixture) {}

  void SetUp() override {
    for (const char* id : {"photos", "notes", "calendar"}) MakeSource(id);
  }

  std::set<std::string> SharedOnPage(const std::string& uid) {
    // Deploy ids that the user's page lists in its "shared-section".
    return DeployIDsIn(Page(uid), "shared-section");
  }
};

TEST_F(E2eWholeRoad, FilesFlowBothWaysThroughAShareUntilItIsUndone) {
  Start();
  const std::string source = appDataRoot + "/photos";
  const std::string target = TargetPath("alice", "photos");

  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  ASSERT_EQ(MountsUnder(homesRoot), ExpectedMounts({{"photos", "alice"}}));
  // The target's "data" file already reads "photos", so the share shows the source's existing
  // content from the start.
  EXPECT_EQ(ReadFile(target + "/data"), "photos");

  // Written in the user's home, seen by the application, and back.
  WriteFile(target + "/from-user.txt", "written through the share");
  // Each change made on one side is checked on the other: writes both ways, an overwrite, a new
  // directory with a rename into it, and a removal.
  EXPECT_EQ(ReadFile(source + "/from-user.txt"), "written through the share");
  WriteFile(source + "/from-app.txt", "written by the application");
  EXPECT_EQ(ReadFile(target + "/from-app.txt"), "written by the application");
  WriteFile(target + "/data", "changed in place");
  EXPECT_EQ(ReadFile(source + "/data"), "changed in place");
  fs::create_directories(target + "/album/2026");
  fs::rename(target + "/from-app.txt", target + "/album/2026/moved.txt");
  EXPECT_EQ(ReadFile(source + "/album/2026/moved.txt"), "written by the application");
  fs::remove(source + "/from-user.txt");
  EXPECT_FALSE(fs::exists(target + "/from-user.txt"));
  EXPECT_EQ(SharedOnPage("alice"), std::set<std::string>{"photos"});

  ExpectRedirectHome(Post("/unmount", "deployid=photos"));
  EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
  // Unsharing removes the share's own directory but keeps alice's Korvadel directory.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(homesRoot + "/alice/Korvadel"));
  // Undoing the share leaves the application's data as the user left it.
  EXPECT_EQ(ReadFile(source + "/data"), "changed in place");
  EXPECT_EQ(ReadFile(source + "/album/2026/moved.txt"), "written by the application");
  EXPECT_EQ(SharedOnPage("alice"), std::set<std::string>{});
  // With the last share undone, the record is an empty JSON object.
  EXPECT_EQ(ReadFile(stateFile), "{}");
}

TEST_F(E2eWholeRoad, SharesOutliveRestartsAndStopsLeaveTheRecordAlone) {
  Start();
  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  ExpectRedirectHome(Post("/mount", "deployid=notes"));
  ExpectRedirectHome(Post("/mount", "deployid=calendar", "bob"));
  const Shares shares = {{"photos", "alice"}, {"notes", "alice"}, {"calendar", "bob"}};
  absl::StatusOr<Shares> recorded = ReadShareState();
  ASSERT_TRUE(recorded.ok()) << recorded.status();
  ASSERT_EQ(*recorded, shares);
  // The record's exact bytes, which every stop and start below must leave unchanged.
  const std::string state = ReadFile(stateFile);
  WriteFile(TargetPath("bob", "calendar") + "/event.ics", "BEGIN:VEVENT");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    // A stop must exit with 0, unmount every share, remove each target and leave the record alone.
    EXPECT_EQ(sandbox_.StopService(), 0);
    EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
    for (const auto& [deployid, uid] : shares) EXPECT_FALSE(fs::exists(TargetPath(uid, deployid)));
    EXPECT_EQ(ReadFile(stateFile), state);

    // A start mounts again from the record; the file bob wrote before the stops is still there.
    Start();
    EXPECT_EQ(MountsUnder(homesRoot), ExpectedMounts(shares));
    EXPECT_EQ(ReadFile(TargetPath("bob", "calendar") + "/event.ics"), "BEGIN:VEVENT");
    // The shared section lists every user's shares, not only the viewer's, so alice sees bob's
    // calendar.
    EXPECT_EQ(SharedOnPage("alice"), (std::set<std::string>{"calendar", "notes", "photos"}));
    EXPECT_EQ(ReadFile(stateFile), state);
  }

  // What was unshared before a stop stays unshared after the next start.
  ExpectRedirectHome(Post("/unmount", "deployid=notes"));
  // The unshare of notes was recorded before this stop, so the next start mounts only the other
  // two.
  EXPECT_EQ(sandbox_.StopService(), 0);
  Start();
  EXPECT_EQ(MountsUnder(homesRoot), ExpectedMounts({{"photos", "alice"}, {"calendar", "bob"}}));
  EXPECT_EQ(SharedOnPage("bob"), (std::set<std::string>{"calendar", "photos"}));
  EXPECT_EQ(sandbox_.StopService(), 0);
  // After the final stop, nothing at all is mounted under platformRoot.
  EXPECT_EQ(MountsUnder(platformRoot), (std::map<std::string, int>{}));
}

}  // namespace
}  // namespace korvadel_test
