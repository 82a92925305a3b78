// The real korvadel binary mounts the recorded shares at start and unmounts
// them all on SIGTERM, leaving the share state as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "share/mounter.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

TEST_F(MountTest, ServiceRestoresSharesAtStartAndUnmountsThemOnStop) {
  MakeSource("app1");
  MakeSource("app3");
  const std::string state = "{\n  \"app1\": \"u1\",\n  \"app2\": \"u1\",\n  \"app3\": \"u2\"\n}";
  WriteFile(stateFile, state);

  ServiceSandbox sandbox("{}");
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  EXPECT_TRUE(IsMounted(TargetPath("u1", "app1")));
  EXPECT_TRUE(IsMounted(TargetPath("u2", "app3")));
  EXPECT_EQ(ReadFile(TargetPath("u2", "app3") + "/data"), "app3");
  std::string log = NewLog();
  for (const char* line : {
           "Restored mount for app1 (uid: u1)\n",
           "Failed to restore mount for app2 (uid: u1): source path does not exist: "
           "/tovapp/run/appvar/app2\n",
           "Restored mount for app3 (uid: u2)\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  // Mounted before the server starts.
  EXPECT_LT(log.find("Restored mount for app3"), log.find("Server starting on :8080"));

  EXPECT_EQ(sandbox.StopService(), 0);
  log = NewLog();
  for (const char* line : {": Unmounted app1\n", ": Unmounted app2\n", ": Unmounted app3\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  EXPECT_EQ(MountPointsUnder(homesRoot), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
  EXPECT_TRUE(fs::is_directory(homesRoot + "/u1/Korvadel"));
  EXPECT_EQ(ReadFile(stateFile), state);
}

// A mount of an application's data under a home that no record names may
// be someone else's: start-up says so and leaves it; stop does not touch it.
TEST_F(MountTest, ServiceWarnsOfUnrecordedMountsOfDataAndLeavesThem) {
  MakeSource("app1");
  MakeSource("app2");
  WriteFile(stateFile, "{\n  \"app1\": \"u1\"\n}");
  // app1 recorded for u1 but also mounted in u2's home; app2 recorded for
  // nobody; and u1's own share of app1, moved, from a run that ended hard.
  for (const std::string& dir :
       {homesRoot + "/u2/stray/app1", homesRoot + "/u3/x/app2", homesRoot + "/u1/Renamed/app1"}) {
    fs::create_directories(dir);
  }
  BindMount(appDataRoot + "/app1", homesRoot + "/u2/stray/app1");
  BindMount(appDataRoot + "/app2", homesRoot + "/u3/x/app2");
  BindMount(appDataRoot + "/app1", homesRoot + "/u1/Renamed/app1");

  ServiceSandbox sandbox("{}");
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  std::string log = NewLog();
  for (const char* line :
       {"Warning: the data of app1 is mounted at /tovapp/run/home/u2/stray/app1, but no "
        "share of it is recorded for u2; left as it is\n",
        "Warning: the data of app2 is mounted at /tovapp/run/home/u3/x/app2, but no share "
        "of it is recorded for u3; left as it is\n",
        "Restored mount for app1 (uid: u1)\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  EXPECT_EQ(log.find("Renamed"), std::string::npos) << log;
  EXPECT_EQ(log.find("SYSTEM:"), std::string::npos) << log;  // u1's share was there

  EXPECT_EQ(sandbox.StopService(), 0);
  EXPECT_EQ(DataMountsUnder(platformRoot + "/"),
            (std::vector<std::string>{homesRoot + "/u2/stray/app1", homesRoot + "/u3/x/app2"}));
}

}  // namespace
}  // namespace korvadel_test
