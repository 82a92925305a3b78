// The real korvadel binary mounts the recorded shares at start and unmounts
// them all on SIGTERM, leaving the share state as it was.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mount_fixture.h"
#include "mounter.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using korvadel::isMounted;

TEST_F(MountTest, ServiceRestoresSharesAtStartAndUnmountsThemOnStop) {
  MakeSource("app1");
  MakeSource("app3");
  const std::string state =
      "{\n  \"app1\": \"u1\",\n  \"app2\": \"u1\",\n  \"app3\": \"u2\"\n}";
  WriteFile("/tovapp/var/share_state.json", state);

  ServiceSandbox sandbox("{}");
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  EXPECT_TRUE(isMounted(Target("u1", "app1")));
  EXPECT_TRUE(isMounted(Target("u2", "app3")));
  EXPECT_EQ(ReadFile(Target("u2", "app3") + "/data"), "app3");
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
  EXPECT_EQ(MountPointsUnder(kHome), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Target("u1", "app1")));
  EXPECT_TRUE(fs::is_directory(kHome + "/u1/Korvadel"));
  EXPECT_EQ(ReadFile("/tovapp/var/share_state.json"), state);
}

}  // namespace
}  // namespace korvadel_test
