// The platform's paths as the tests' sandbox holds them, each taken from
// where the service (share/base/settings.h, the rules of the modes file and
// of a share's place) or the client library (tov-sdk/paths.h) names it, so
// that a path moved there moves in every test.
#ifndef KORVADEL_TESTS_SUPPORT_TEST_PATHS_H_
#define KORVADEL_TESTS_SUPPORT_TEST_PATHS_H_

#include <filesystem>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "share/base/settings.h"
#include "share/mount/home_walk.h"
#include "share/storage.h"
#include "tov-sdk/paths.h"

namespace korvadel_test {

inline const std::string platformRoot = korvadel::platformRoot;

// The service's own files.
inline const std::string dataDir = korvadel::dataDir;
inline const std::string stateFile = korvadel::stateFile;
inline const std::string modesFile = korvadel::modesPathFor(korvadel::stateFile);
inline const std::string logDir = korvadel::logDir;
inline const std::string logFile = korvadel::logFile;
inline const std::string stagingDir = korvadel::stagingDir;

// The applications' data directories and the users' homes.
inline const std::string appDataRoot = korvadel::appDataRoot;
inline const std::string homesRoot = korvadel::homesRoot;

// Where `uid`'s share of `deployid` is mounted, by the service's own rule.
inline std::string TargetPath(const std::string& uid, const std::string& deployid) {
  return korvadel::shareTargetPath(homesRoot, uid, deployid);
}

// The folder of the certificates an application dials the gateway with, and
// the gateway's Unix socket.
inline const std::string certsDir = std::filesystem::path(tov::CAPath).parent_path().string();
inline const std::string gatewaySocket =
    std::string(absl::StripPrefix(tov::RuntimeSocketPath, "unix://"));

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_TEST_PATHS_H_
