// getAllApps against the development gateway, served over TLS on the
// platform's socket path inside the test's sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/storage.h"
#include "share/tov_helper.h"
#include "tests/sdk/sdk_env.h"
#include "tools/dev-gateway/server.h"
#include "tov-sdk/gateway.h"

namespace korvadel {
namespace {

using namespace std::chrono_literals;

// One user per behaviour. "slow" answers after a while, so a test can look
// at the lock while the call is in flight.
constexpr char kFixture[] = R"json({
  "users": {
    "alice": [
      {"appid": "music", "deploy_id": "Player-2", "title": "音乐", "status": "Installed"},
      {"appid": "notes", "deploy_id": "notes-1", "title": "Notes", "status": "Failed"},
      {"appid": "blank", "deploy_id": "x-6"},
      {"appid": "empty", "deploy_id": "e-1", "title": ""},
      {"appid": "bank", "deploy_id": "bobs-app", "title": "银行", "instance_status": 99},
      {"appid": "dup-a", "deploy_id": "dup", "title": "绿色"},
      {"appid": "dup-b", "deploy_id": "dup", "title": "中心 Ä"}
    ],
    "nobody": [],
    "slow": [{"appid": "s", "deploy_id": "slow-1", "title": "重庆"}]
  },
  "faults": {
    "denied": {"code": "PERMISSION_DENIED", "message": "no access for denied"},
    "down": {"code": "UNAVAILABLE", "message": "gateway restarting"},
    "garbled": {"answer": "undecodable"},
    "huge": {"answer": "oversize"},
    "slow": {"delay_ms": 500}
  }
})json";

class CatalogueGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sandbox gives this process an empty /tovapp of its own.
    ASSERT_TRUE(sdk_test::MakePlatformCerts().ok());
    auto server = sdk_test::StartSocketGateway(kFixture);
    ASSERT_TRUE(server.ok()) << server.status();
    gateway = server->release();

    unsetenv("TOVAPP_API_GATEWAY_ADDRESS");
    auto api = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(30s));
    ASSERT_TRUE(api.ok()) << api.status();
    tovapi = *std::move(api);

    absl::MutexLock lock(&globalState.mu);
    globalState.SharedApps = {
        {"Player-2", "alice"}, {"bobs-app", "bob"}, {"dup", "alice"}, {"slow-1", "carol"}};
  }

  // Returns the calls the gateway has received for `uid`.
  static std::vector<devgateway::Call> callsFor(const std::string& uid) {
    std::vector<devgateway::Call> out;
    for (const devgateway::Call& c : gateway->calls()) {
      if (!c.user_ids.empty() && c.user_ids[0] == uid) out.push_back(c);
    }
    return out;
  }

  // Never destroyed: tovapi, a process-wide handle, stays connected to it.
  static inline devgateway::Server* gateway = nullptr;
  // The catalogue of globalState, as the service has it.
  static inline AppCatalogue* catalogue = new AppCatalogue(globalState, MountLayout());
};

TEST_F(CatalogueGateway, RowsInTheGatewaysOrder) {
  struct Row {
    std::string appID, deployID, title;
    bool shared;
    std::string searchText;
  };
  const std::vector<Row> want = {
      {"music", "Player-2", "音乐", true, "音乐|player-2|yinle|yl"},
      {"notes", "notes-1", "Notes", false, "notes|notes-1||"},
      {"blank", "x-6", "", false, "|x-6||"},
      {"empty", "e-1", "", false, "|e-1||"},
      {"bank", "bobs-app", "银行", true, "银行|bobs-app|yinxing|yx"},  // shared by bob
      {"dup-a", "dup", "绿色", true, "绿色|dup|lvse|ls"},
      {"dup-b", "dup", "中心 Ä", true, "中心 ä|dup|zhongxin|zx"},
  };

  auto rows = catalogue->getAllApps("alice");
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].appID);
    EXPECT_EQ((*rows)[i].AppID, want[i].appID);
    EXPECT_EQ((*rows)[i].DeployID, want[i].deployID);
    EXPECT_EQ((*rows)[i].Title, want[i].title);
    EXPECT_EQ((*rows)[i].Shared, want[i].shared);
    EXPECT_EQ((*rows)[i].SearchText, want[i].searchText);
  }
}

TEST_F(CatalogueGateway, AsksWithTheUserAndAnEmptyRequest) {
  const std::string uid = "Quiet User 1";  // not in the fixture: no apps
  ASSERT_TRUE(catalogue->getAllApps(uid).ok());
  auto calls = callsFor(uid);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user_ids, std::vector<std::string>{uid});
  EXPECT_EQ(calls[0].request_bytes, "");
}

TEST_F(CatalogueGateway, EmptyAnswerIsAnEmptyList) {
  auto rows = catalogue->getAllApps("nobody");
  ASSERT_TRUE(rows.ok()) << rows.status();
  EXPECT_TRUE(rows->empty());
}

TEST_F(CatalogueGateway, FailedCallKeepsItsCodeBehindThePrefix) {
  struct Case {
    std::string uid;
    absl::StatusCode code;
    std::string message;  // whole message, or its start when `prefixOnly`
    bool prefixOnly;
  };
  const Case cases[] = {
      {"denied", absl::StatusCode::kPermissionDenied,
       "query application failed: rpc error: code = PermissionDenied desc = no access for denied",
       false},
      {"down", absl::StatusCode::kUnavailable,
       "query application failed: rpc error: code = Unavailable desc = gateway restarting", false},
      {"garbled", absl::StatusCode::kInternal,
       "query application failed: rpc error: code = Internal desc = ", true},
      {"huge", absl::StatusCode::kResourceExhausted,
       "query application failed: rpc error: code = ResourceExhausted desc = ", true},
      // Not printable ASCII: refused before anything is sent.
      {"用户", absl::StatusCode::kInternal,
       "query application failed: rpc error: code = Internal desc = ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto rows = catalogue->getAllApps(c.uid);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.status().code(), c.code);
    std::string message(rows.status().message());
    if (c.prefixOnly) {
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_TRUE(callsFor("用户").empty());
}

// The call goes out without the lock, a failing call never waits for it,
// and the rows are built under it.
TEST_F(CatalogueGateway, LockIsTakenOnlyToBuildTheRows) {
  // Declared before the lock, so that a failed assertion releases the lock
  // before it waits for the calls.
  std::future<absl::StatusOr<std::vector<AppInfo>>> failing, slow;
  std::optional<absl::MutexLock> lock(std::in_place, &globalState.mu);

  failing = std::async(std::launch::async, [] { return catalogue->getAllApps("denied"); });
  ASSERT_EQ(failing.wait_for(20s), std::future_status::ready) << "error path waited for mu";
  EXPECT_FALSE(failing.get().ok());

  slow = std::async(std::launch::async, [] { return catalogue->getAllApps("slow"); });
  // Well past the gateway's delay, so the answer is in and only mu holds it.
  EXPECT_EQ(slow.wait_for(2s), std::future_status::timeout) << "rows built without mu";
  EXPECT_EQ(callsFor("slow").size(), 1u) << "the call waited for mu";
  lock.reset();
  ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
  auto rows = slow.get();
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].Shared);
}

TEST(CatalogueWithoutGateway, NoHandleNoCall) {
  std::unique_ptr<tov::APIGateway> saved = std::move(tovapi);
  auto rows = AppCatalogue(globalState, MountLayout()).getAllApps("alice");
  tovapi = std::move(saved);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(rows.status().message(), "tov api not initialized");
}

}  // namespace
}  // namespace korvadel
