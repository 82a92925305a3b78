// Runs each browser test file (node with playwright-core driving Chromium,
// axe-core checking the pages) against the real service in this test's
// sandbox: the development gateway serving apps.json for user "c", whose
// photos are already shared and mounted, whose notes and backup are recorded
// but lack their data directories (so they are not mounted), and whose wiki
// user "bob" shares.
// For the notices, its modes file is broken and cannot be written again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/mount_view.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace korvadel_test {
namespace {

const std::string kTestDir = std::string(KORVADEL_SOURCE_DIR) + "/tests/browser";

class BrowserTest : public testing::TestWithParam<std::string> {};

TEST_P(BrowserTest, Passes) {
  for (const char* module : {"playwright-core", "axe-core"}) {
    ASSERT_TRUE(std::filesystem::exists(kTestDir + "/node_modules/" + module))
        << "run script/bootstrap: it installs " << module << " into " << kTestDir;
  }
  // Every application has a data directory but "nodata", whose share fails,
  // and "notes" and "backup", which therefore cannot be mounted at start.
  for (const char* id : {"photos", "music-player", "cloud-drive", "cloudsync", "jellyfin", "hotpot",
                         "tricky", "long", "noappid", "wiki"}) {
    WriteFile(std::string("/tovapp/run/appvar/") + id + "/readme.txt", id);
  }
  WriteFile("/tovapp/var/share_state.json",
            R"({"photos": "c", "notes": "c", "backup": "c", "wiki": "bob"})");
  if (GetParam() == "notices") {
    // A modes file that cannot be decoded, and a folder where the fresh one
    // is first written, so that its save fails too.
    WriteFile("/tovapp/var/share_modes.json", "{broken");
    std::filesystem::create_directories("/tovapp/var/share_modes.json.tmp/busy");
  }
  ServiceSandbox sandbox(ReadFile(kTestDir + "/apps.json"));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;

  auto node = ChildProcess::Start(
      {"node", "--test", kTestDir + "/" + GetParam() + ".test.mjs"},
      {"KORVADEL_URL=http://127.0.0.1:8080",
       "KORVADEL_FILE_MANAGER_ROOT=" + FileManagerView().Path(""),
       std::string("KORVADEL_SCREENSHOTS=") + KORVADEL_BINARY_DIR + "/tests/browser/screenshots"});
  ASSERT_TRUE(node.ok()) << node.status();
  int status = (*node)->Wait(std::chrono::seconds(100));
  EXPECT_EQ(status, 0) << (*node)->Stdout() << (*node)->Stderr() << "\nservice:\n"
                       << sandbox.service().Stdout() << sandbox.service().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Pages, BrowserTest,
                         testing::Values("list", "help", "icons", "screenshots", "health",
                                         "readonly", "notices", "accessibility", "keyboard"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace korvadel_test
