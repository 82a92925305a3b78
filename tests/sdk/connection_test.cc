// NewAPIGateway against a real development gateway: TLS with client
// certificates on the platform's socket, plaintext at the address from the
// environment, the credential errors that stop it before any dial, and the
// dial's waiting while no gateway is reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "absl/strings/match.h"
#include "tests/sdk/sdk_env.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"
#include "tov-sdk/gateway.h"
#include "tov-sdk/paths.h"

namespace {

using namespace std::chrono_literals;
using korvadel_test::certsDir;
using korvadel_test::gatewaySocket;
using korvadel_test::ReadFile;
using korvadel_test::WriteFile;
using sdk_test::ScopedGatewayAddress;

constexpr char kFixture[] = R"({
  "users": {"c": [{"appid": "org.example.notes", "deploy_id": "notes", "title": "Notes"}]}
})";

// Returns the deploy IDs that the gateway lists for user "c".
absl::StatusOr<std::vector<std::string>> DeployIdsOfC(tov::APIGateway& gw,
                                                      const tov::CallOptions& opts = {}) {
  auto ctx = tov::CallContext::Background().WithOutgoingMetadata("x-hc-user-id", "c");
  auto answer = gw.PkgManager->QueryApplication(ctx, {}, opts);
  if (!answer.ok()) return answer.status();
  std::vector<std::string> ids;
  for (const auto& app : answer->info_list()) ids.push_back(app.deploy_id());
  return ids;
}

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    absl::Status certs = sdk_test::MakePlatformCerts();
    ASSERT_TRUE(certs.ok()) << certs;
  }
};

TEST_F(ConnectionTest, ReachesTheSocketOverTlsWithTheClientCertificate) {
  // Set but empty counts as unset.
  for (std::optional<std::string> variable :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(variable.has_value() ? "variable empty" : "variable unset");
    ScopedGatewayAddress address(variable);
    // The gateway requires and verifies a client certificate, so a call that
    // gets through shows the application's certificate was presented.
    auto gateway = sdk_test::StartSocketGateway(kFixture);
    ASSERT_TRUE(gateway.ok()) << gateway.status();

    auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
    ASSERT_TRUE(gw.ok()) << gw.status();
    auto ids = DeployIdsOfC(**gw);
    ASSERT_TRUE(ids.ok()) << ids.status();
    EXPECT_EQ(*ids, std::vector<std::string>{"notes"});
    ASSERT_EQ((*gateway)->calls().size(), 1u);
    EXPECT_TRUE(absl::StartsWith((*gateway)->calls()[0].peer, "unix:"))
        << (*gateway)->calls()[0].peer;
  }
}

TEST_F(ConnectionTest, TcpAddressFromTheEnvironmentIsReachedInPlaintext) {
  auto gateway = sdk_test::StartTcpGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  ScopedGatewayAddress address("127.0.0.1:" + std::to_string((*gateway)->port()));

  auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
  ASSERT_TRUE(gw.ok()) << gw.status();
  auto ids = DeployIdsOfC(**gw);
  ASSERT_TRUE(ids.ok()) << ids.status();
  EXPECT_EQ(*ids, std::vector<std::string>{"notes"});
  EXPECT_FALSE(std::filesystem::exists(gatewaySocket));
}

TEST_F(ConnectionTest, CaFileBlocksOtherThanParsableCertificatesAreSkipped) {
  // The gateway has read its certificates before the client's CA file gets
  // a private key and a broken certificate in front of the real one.
  auto gateway = sdk_test::StartSocketGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  std::string ca = ReadFile(tov::CAPath);
  std::string key = ReadFile(tov::APPKeyPath);
  WriteFile(tov::CAPath, key +
                             "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                             "-----END CERTIFICATE-----\n" +
                             ca);

  auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
  ASSERT_TRUE(gw.ok()) << gw.status();
  EXPECT_TRUE(DeployIdsOfC(**gw).ok());
}

TEST_F(ConnectionTest, CredentialErrorsStopItBeforeAnyDial) {
  const std::string dir = certsDir;
  struct Case {
    std::string name;
    std::function<void()> spoil;
    absl::StatusCode code;
    std::string text;  // part of the error's text
  };
  const std::vector<Case> cases = {
      {"certificate missing", [&] { std::filesystem::remove(dir + "/app.crt"); },
       absl::StatusCode::kNotFound, "app.crt"},
      {"key missing", [&] { std::filesystem::remove(dir + "/app.key"); },
       absl::StatusCode::kNotFound, "app.key"},
      {"key of another certificate",
       [&] {
         ASSERT_TRUE(sdk_test::MakeCerts("/tovapp/other").ok());
         std::filesystem::copy_file("/tovapp/other/app.key", dir + "/app.key",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       absl::StatusCode::kInvalidArgument, "does not match"},
      {"certificate file without PEM data", [&] { WriteFile(dir + "/app.crt", "hello\n"); },
       absl::StatusCode::kInvalidArgument, "app.crt"},
      {"CA file missing", [&] { std::filesystem::remove(dir + "/box.crt"); },
       absl::StatusCode::kNotFound, "box.crt"},
      {"CA file holding only a private key",
       [&] { WriteFile(dir + "/box.crt", ReadFile(dir + "/app.key")); },
       absl::StatusCode::kInvalidArgument, "box.crt"},
      {"CA file without PEM data", [&] { WriteFile(dir + "/box.crt", "hello\n"); },
       absl::StatusCode::kInvalidArgument, "box.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sdk_test::MakePlatformCerts().ok());
    c.spoil();
    // The plaintext address must not save it: the files are checked first.
    sdk_test::SilentListener listener;
    ScopedGatewayAddress address("127.0.0.1:" + std::to_string(listener.port()));

    auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(10s));
    ASSERT_FALSE(gw.ok());
    EXPECT_EQ(gw.status().code(), c.code) << gw.status();
    EXPECT_TRUE(absl::StrContains(gw.status().message(), c.text)) << gw.status();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(listener.HasConnection());
  }
}

TEST_F(ConnectionTest, WaitsForAGatewayThatStartsLater) {
  auto pending = std::async(std::launch::async,
                            [] { return tov::NewAPIGateway(tov::CallContext::Background()); });
  ASSERT_EQ(pending.wait_for(1500ms), std::future_status::timeout);

  auto gateway = sdk_test::StartSocketGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  // Attempts come at most about a second apart.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  auto gw = pending.get();
  ASSERT_TRUE(gw.ok()) << gw.status();
  EXPECT_TRUE(DeployIdsOfC(**gw).ok());
}

TEST_F(ConnectionTest, KeepsWaitingWhileTheHandshakeFails) {
  ASSERT_TRUE(sdk_test::MakeCerts("/tovapp/foreign").ok());
  // The gateway's certificate chains to another CA than box.crt.
  auto gateway = sdk_test::StartSocketGateway(kFixture, "/tovapp/foreign");
  ASSERT_TRUE(gateway.ok()) << gateway.status();

  auto start = std::chrono::steady_clock::now();
  auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(3s));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.status().code(), absl::StatusCode::kDeadlineExceeded) << gw.status();
  EXPECT_EQ(gw.status().message(), "context deadline exceeded");
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6s);
  EXPECT_TRUE((*gateway)->calls().empty());
}

TEST_F(ConnectionTest, CancellingTheContextEndsTheWait) {
  auto [ctx, cancel] = tov::CallContext::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto gw = tov::NewAPIGateway(ctx);
  auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.status().code(), absl::StatusCode::kCancelled) << gw.status();
  EXPECT_LT(waited, 2s);
}

TEST_F(ConnectionTest, TargetThatCannotBeParsedFailsAtOnce) {
  ScopedGatewayAddress address("ipv4:999.1.1.1:80");
  auto gw = tov::NewAPIGateway(tov::CallContext::Background());
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.status().code(), absl::StatusCode::kInvalidArgument) << gw.status();
}

TEST_F(ConnectionTest, CallsFailFastWhileTheGatewayIsDownAndWaitWhenAsked) {
  auto gateway = sdk_test::StartSocketGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
  ASSERT_TRUE(gw.ok()) << gw.status();
  gateway->reset();

  auto down = DeployIdsOfC(**gw);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.status().code(), absl::StatusCode::kUnavailable) << down.status();
  EXPECT_TRUE(absl::StartsWith(down.status().message(), "rpc error: code = Unavailable desc = "))
      << down.status();

  // The connection comes back by itself; a call marked wait-for-ready
  // rides out the gap instead of failing.
  auto waiting =
      std::async(std::launch::async, [&] { return DeployIdsOfC(**gw, {tov::WaitForReady()}); });
  // Still waiting while the gateway is down, where a call without the mark
  // failed at once.
  ASSERT_EQ(waiting.wait_for(500ms), std::future_status::timeout)
      << "a wait-for-ready call ended while the gateway was down";
  gateway = sdk_test::StartSocketGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto ids = waiting.get();
  ASSERT_TRUE(ids.ok()) << ids.status();
  EXPECT_EQ(*ids, std::vector<std::string>{"notes"});
}

TEST_F(ConnectionTest, TheFirstCallAfterTheGatewayReturnsGetsThrough) {
  auto gateway = sdk_test::StartSocketGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
  ASSERT_TRUE(gw.ok()) << gw.status();
  gateway->reset();

  // Calls during the outage still fail, and soon, though each one asks for a
  // new attempt first.
  for (int i = 0; i < 8; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto down = DeployIdsOfC(**gw);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.status().code(), absl::StatusCode::kUnavailable) << down.status();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::this_thread::sleep_for(200ms);
  }

  // The connection's next attempt of its own is still up to a second away;
  // the call does not wait for it.
  gateway = sdk_test::StartSocketGateway(kFixture);
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  auto ids = DeployIdsOfC(**gw);
  ASSERT_TRUE(ids.ok()) << ids.status();
  EXPECT_EQ(*ids, std::vector<std::string>{"notes"});
}

}  // namespace
