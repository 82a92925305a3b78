// The platform's gateway going away under the running service and coming
// back: the list page fails with the catalogue's message while the help page
// and unsharing go on, and the service notices the gateway within two seconds
// of its listening again on the same socket, after a long outage as at start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/e2e_env.h"
#include "tests/support/page_text.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

// How long the gateway stays away: long enough that gRPC's standard backoff
// (1 s, growing 1.6 times per attempt) would let several seconds pass after
// its return before the next attempt.
constexpr auto kOutage = 20s;

constexpr char kCatalogueBanner[] = "<div class=\"error-banner\">获取应用列表失败: ";

TEST(E2eGatewayFault, TheServiceRidesOutAGatewayRestartWithoutRestartingItself) {
  for (const char* id : {"photos", "calendar"}) MakeSource(id);
  ServiceSandbox sandbox(FixtureListing({"photos", "calendar"}));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  const pid_t pid = sandbox.service().pid();
  httplib::Client client("127.0.0.1", 8080);
  client.set_follow_location(false);
  const httplib::Headers alice = {{"X-HC-User-ID", "alice"}};

  auto res = client.Post("/mount", alice, "deployid=photos", formType);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302);
  const std::string state = ReadFile(stateFile);

  sandbox.StopGateway();
  const auto stopped = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string marker;  // what the answer's body must hold
  } cases[] = {
      {"list page", "GET", "/", "", 500, kCatalogueBanner},
      {"help page", "GET", "/help", "", 200, "data-i18n=\"p_caution\""},
      // Sharing needs the user's list, so it fails, mounting nothing.
      {"share", "POST", "/mount", "deployid=calendar", 500, kCatalogueBanner},
      {"list page again", "GET", "/", "", 500, kCatalogueBanner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    res = c.method == "GET" ? client.Get(c.path, alice)
                            : client.Post(c.path, alice, c.body, formType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(Count(res->body, c.marker), 1u) << res->body;
    EXPECT_EQ(Count(res->body, "class=\"app-card\""), 0u);
  }
  EXPECT_EQ(MountsUnder(homesRoot), ExpectedMounts({{"photos", "alice"}}));
  EXPECT_EQ(ReadFile(stateFile), state);
  // Taking a share back asks nothing of the platform.
  res = client.Post("/unmount", alice, "deployid=photos", formType);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
  EXPECT_EQ(ReadFile(stateFile), "{}");

  // A user keeps reloading through an outage long enough for a standard
  // reconnect backoff to have grown well past the outage's end.
  while (std::chrono::steady_clock::now() - stopped < kOutage) {
    res = client.Get("/", alice);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    std::this_thread::sleep_for(1s);
  }

  ASSERT_TRUE(sandbox.StartGateway().ok());
  const auto back = std::chrono::steady_clock::now();
  do {
    res = client.Get("/", alice);
    ASSERT_TRUE(res);
    if (res->status == 200) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() - back < 30s);
  const auto waited = std::chrono::steady_clock::now() - back;
  std::printf("list page back %.2f s after the gateway\n",
              std::chrono::duration<double>(waited).count());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(DeployIDsIn(res->body, "available-section"),
            (std::set<std::string>{"calendar", "photos"}));
  res = client.Post("/mount", alice, "deployid=calendar", formType);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(MountsUnder(homesRoot), ExpectedMounts({{"calendar", "alice"}}));
  EXPECT_TRUE(sandbox.service().Running());
  EXPECT_EQ(sandbox.service().pid(), pid);
}

TEST(E2eGatewayFault, AGatewayThatComesLateAtStartIsNoticedAtOnce) {
  MakeSource("photos");
  WriteFile(stateFile, "{\n  \"photos\": \"alice\"\n}");
  ServiceSandbox sandbox(FixtureListing({"photos"}));
  ASSERT_TRUE(MakeCertificates().ok());
  auto child = ChildProcess::StartKorvadel();
  ASSERT_TRUE(child.ok()) << child.status();
  ChildProcess& service = **child;

  // Until the gateway is there, start-up waits: nothing served, nothing
  // mounted.
  EXPECT_FALSE(service.WaitForPort(8080, kOutage));
  ASSERT_TRUE(service.Running()) << service.Stdout();
  EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));

  ASSERT_TRUE(sandbox.StartGateway().ok());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.WaitForPort(8080, 30s)) << service.Stdout();
  const auto waited = std::chrono::steady_clock::now() - back;
  std::printf("serving %.2f s after the gateway\n", std::chrono::duration<double>(waited).count());
  EXPECT_LT(waited, 2s);
  // The recorded share is mounted before the port is opened.
  EXPECT_EQ(MountsUnder(homesRoot), ExpectedMounts({{"photos", "alice"}}));
}

}  // namespace
}  // namespace korvadel_test
