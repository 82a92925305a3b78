// The platform's paths, as the product and every test name them, against
// the literal paths the platform gives an application. The tests take their
// paths from the service's settings and the client library, so a path
// mistyped there would pass every other test; this one holds them to the
// platform's.
#include <gtest/gtest.h>

#include <string>

#include "share/mount/mount_layout.h"
#include "tests/support/test_paths.h"
#include "tov-sdk/paths.h"

namespace korvadel_test {
namespace {

TEST(PlatformPaths, AreThePlatformsOwn) {
  struct Case {
    const char* what;
    std::string used;
    std::string platforms;
  };
  const korvadel::MountLayout layout;
  const Case cases[] = {
      {"service data folder", dataDir, "/tovapp/var"},
      {"state file", stateFile, "/tovapp/var/share_state.json"},
      {"modes file", modesFile, "/tovapp/var/share_modes.json"},
      {"log folder", logDir, "/tovapp/var/logs"},
      {"log file", logFile, "/tovapp/var/logs/korvadel.log"},
      {"staging folder", stagingDir, "/tovapp/var/mount-staging"},
      {"CA certificates", tov::CAPath, "/tovapp/run/certs/box.crt"},
      {"client certificate", tov::APPCertPath, "/tovapp/run/certs/app.crt"},
      {"client key", tov::APPKeyPath, "/tovapp/run/certs/app.key"},
      {"certificates folder", certsDir, "/tovapp/run/certs"},
      {"gateway dial target", tov::RuntimeSocketPath, "unix:///tovapp/run/sys/tov-apis.socket"},
      {"gateway socket", gatewaySocket, "/tovapp/run/sys/tov-apis.socket"},
      {"applications' data", appDataRoot, "/tovapp/run/appvar"},
      {"homes", homesRoot, "/tovapp/run/home"},
      {"share target", TargetPath("alice", "photos"), "/tovapp/run/home/alice/Korvadel/photos"},
      // What the mounts are made from and judged by, where the service
      // takes them.
      {"share sources", layout.sourceRoot, "/tovapp/run/appvar"},
      {"share targets", layout.targetRoot, "/tovapp/run/home"},
      {"staging of read-only shares", layout.stagingRoot, "/tovapp/var/mount-staging"},
      {"folder never shared", layout.serviceDir, "/tovapp/var"},
      {"mount table", layout.mountTable, "/proc/self/mountinfo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.used, c.platforms) << c.what;
  }
}

}  // namespace
}  // namespace korvadel_test
