// The development gateway as others use it: the sample fixture that the
// sandbox serves, the fixture's error messages, and the program itself on a
// socket with TLS and on TCP.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>

#include "absl/strings/match.h"
#include "tests/sdk/sdk_env.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"
#include "tools/dev-gateway/fixture.h"
#include "tov-sdk/gateway.h"

namespace {

using namespace std::chrono_literals;
using korvadel_test::ChildProcess;

// The sample fixture is read from the source tree, so these tests check the same file that the
// program is started with below.
const std::string kSample =
    std::string(KORVADEL_SOURCE_DIR) + "/tools/dev-gateway/sample-apps.json";

// Spaces are ignored on purpose, so a title whose only ASCII bytes are spaces (two CJK words with
// a space between them) still counts as non-ASCII only; for example, "Notes" gives true and a
// title of CJK characters and a space gives false.
bool HasAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x80 && c != ' ') return true;
  }
  return false;
}

// Any byte of 0x80 or above belongs to a multi-byte UTF-8 sequence, so one such character is
// enough to return true.
bool HasNonAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

TEST(DevGatewayTest, SampleFixtureSuitsTheSandbox) {
  auto fixture = devgateway::Fixture::Load(kSample);
  ASSERT_TRUE(fixture.ok()) << fixture.status();
  // The ID checks run for each of these three user IDs, whatever entry the fixture holds for each.
  for (std::string uid : {"c", "alice", "someone-else"}) {
    SCOPED_TRACE(uid);
    const auto& apps = fixture->For(uid).apps->info_list();
    std::set<std::string> ids;
    for (const auto& app : apps) {
      const std::string& id = app.deploy_id();
      // Each deploy ID must be usable as one path component: non-empty, not "." or "..", with no
      // slash and no NUL; the two-argument string keeps the NUL, which a plain "/\0" literal would
      // drop.
      EXPECT_TRUE(!id.empty() && id != "." && id != ".." &&
                  id.find_first_of(std::string("/\0", 2)) == std::string::npos)
          << id;
      // insert().second is false when the ID is already in the set, so a repeat within one user's
      // list is reported.
      EXPECT_TRUE(ids.insert(id).second) << "duplicate " << id;
    }
  }
  const auto& apps = fixture->For("c").apps->info_list();
  EXPECT_GE(apps.size(), 30);
  // The order of the branches matters: mixed is tested before chinese, so chinese only counts
  // titles whose ASCII bytes are all spaces, and latin gets what has no byte of 0x80 or above,
  // e.g. "Notes".
  int chinese = 0, latin = 0, mixed = 0, untitled = 0;
  for (const auto& app : apps) {
    if (!app.has_title()) {
      ++untitled;
    } else if (HasAscii(app.title()) && HasNonAscii(app.title())) {
      ++mixed;
    } else if (HasNonAscii(app.title())) {
      ++chinese;
    } else {
      ++latin;
    }
  }
  EXPECT_GE(chinese, 1);
  EXPECT_GE(latin, 1);
  EXPECT_GE(mixed, 1);
  EXPECT_EQ(untitled, 1);
  EXPECT_EQ(fixture->For("blocked").fault.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

// Each malformed fixture must fail with a message naming where the fault sits, e.g.
// "users.alice[1]" for the second element of alice's list; a top-level array and truncated JSON
// both report "not a JSON object".
TEST(DevGatewayTest, FixtureErrorsNameTheEntry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"users": {"alice": [{"appid": "a"}, {"bogus": 1}]}})", "users.alice[1]"},
      {R"({"users": {"alice": {"appid": "a"}}})", "users.alice"},
      {R"({"default": [{"status": "Sleeping"}]})", "default[0]"},
      {R"({"faults": {"x": {"code": "NOPE"}}})", "faults.x.code"},
      {R"({"faults": {"x": {"answer": "weird"}}})", "faults.x"},
      {R"({"extra": []})", "extra"},
      {R"([1, 2])", "not a JSON object"},
      {R"({"users": )", "not a JSON object"},
  };
  for (const auto& [json, where] : cases) {
    SCOPED_TRACE(json);
    auto fixture = devgateway::Fixture::Parse(json);
    ASSERT_FALSE(fixture.ok());
    EXPECT_TRUE(absl::StrContains(fixture.status().message(), where)) << fixture.status();
  }
}

TEST(DevGatewayTest, ProgramServesOnTheSocketAndOnTcpAndStopsOnSigterm) {
  ASSERT_TRUE(sdk_test::MakePlatformCerts().ok());
  auto fixture = devgateway::Fixture::Load(kSample);
  ASSERT_TRUE(fixture.ok());
  // The expected count comes from parsing the same file, so the test does not hard-code the
  // sample's size.
  const int expected = fixture->For("c").apps->info_list_size();

  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "socket");
    std::vector<std::string> argv = {KORVADEL_DEV_GATEWAY, "--fixture", kSample};
    if (tcp) {
      // Port 0 lets the system pick a free port; the program prints it, and it is read back from
      // stdout below.
      argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    } else {
      // The socket run uses the platform socket path and the certificate directory that
      // MakePlatformCerts filled.
      argv.insert(argv.end(),
                  {"--socket", korvadel_test::gatewaySocket, "--certs", korvadel_test::certsDir});
    }
    auto gateway = ChildProcess::Start(argv);
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    ASSERT_TRUE((*gateway)->WaitForStdout("listening")) << (*gateway)->Stderr();

    // On the socket run the address stays unset, so NewAPIGateway takes the platform socket; on
    // the TCP run the optional restores the environment when it is destroyed at the end of the
    // iteration.
    std::optional<sdk_test::ScopedGatewayAddress> address;
    if (tcp) {
      std::smatch port;
      std::string out = (*gateway)->Stdout();
      ASSERT_TRUE(std::regex_search(out, port, std::regex("port (\\d+)"))) << out;
      address.emplace("127.0.0.1:" + port[1].str());
    }
    auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
    ASSERT_TRUE(gw.ok()) << gw.status();
    auto apps = (*gw)->PkgManager->QueryApplication(
        tov::CallContext::Background().WithOutgoingMetadata("x-hc-user-id", "c"), {});
    ASSERT_TRUE(apps.ok()) << apps.status();
    EXPECT_EQ(apps->info_list_size(), expected);
    // The program logs each call with its method, the user from the metadata and the request size,
    // which is 0 bytes for the empty request.
    EXPECT_TRUE((*gateway)->WaitForStdout(
        "/cloud.nimbrel.apis.sys.PackageManager/QueryApplication user=[c] request_bytes=0"))
        << (*gateway)->Stdout();

    (*gateway)->Signal(SIGTERM);
    // A clean stop on SIGTERM must end with exit status 0.
    EXPECT_EQ((*gateway)->Wait(), 0) << (*gateway)->Stderr();
  }
}

}  // namespace
