// A burst of share and unshare requests from several users over a few dozen
// applications, all at once against the real service. Afterwards the mount
// table, the share state file and every user's list page tell the same
// story, and every request got a proper answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/seed.h"
#include "tests/support/page_text.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

constexpr int kApps = 24;
constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 40;
const std::vector<std::string> kUsers = {"ann", "ben", "cho", "dev"};

std::vector<std::string> AppIDs() {
  std::vector<std::string> ids;
  for (int i = 0; i < kApps; ++i) ids.push_back("app" + std::to_string(100 + i));
  return ids;
}

// The only failures a burst can bring about: another user holds the share.
const std::set<std::string> kRefusals = {
    "<div class=\"error-banner\">挂载失败: 该应用已被其他用户共享</div>",
    "<div class=\"error-banner\">取消挂载失败: 该应用已被其他用户共享</div>",
};

std::string BannerOf(const std::string& page) {
  size_t at = page.find("<div class=\"error-banner\">");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</div>", at) + 6 - at);
}

// Who sends the requests for an application.
enum class Senders {
  kOwner,    // always the same user: shares and unshares of one target race
  kAnyUser,  // any user: shares of one application by different users race
};

void BurstAndCheck(Senders senders) {
  const std::vector<std::string> apps = AppIDs();
  for (const std::string& id : apps) MakeSource(id);
  ServiceSandbox sandbox(FixtureListing(apps));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;

  const uint32_t seed = TestSeed();
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<int> redirects(kThreads), refusals(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + t);
      httplib::Client client("127.0.0.1", 8080);
      client.set_follow_location(false);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const size_t index = rng() % apps.size();
        const std::string& app = apps[index];
        const std::string& uid =
            kUsers[(senders == Senders::kOwner ? index : rng()) % kUsers.size()];
        const std::string path = rng() % 3 == 0 ? "/unmount" : "/mount";
        auto res = client.Post(path, {{"X-HC-User-ID", uid}}, "deployid=" + app, formType);
        const std::string what = uid + " " + path + " " + app + ": ";
        if (!res) {
          faults[t].push_back(what + "no answer: " + httplib::to_string(res.error()));
        } else if (res->status == 302 && res->get_header_value("Location") == "/") {
          ++redirects[t];
        } else if (res->status == 200 && kRefusals.count(BannerOf(res->body))) {
          ++refusals[t];
        } else {
          faults[t].push_back(what + std::to_string(res->status) + " " + BannerOf(res->body));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  int redirected = 0, refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& fault : faults[t]) ADD_FAILURE() << fault;
    redirected += redirects[t];
    refused += refusals[t];
  }
  std::printf("%d redirects, %d refusals\n", redirected, refused);
  if (senders == Senders::kOwner) {
    EXPECT_EQ(refused, 0);
  }

  absl::StatusOr<Shares> shares = ReadShareState();
  ASSERT_TRUE(shares.ok()) << shares.status();
  // Each recorded share is mounted exactly once, and nothing else is.
  std::map<std::string, int> mounts = MountsUnder(homesRoot);
  for (const auto& [deployid, uid] : *shares) {
    EXPECT_EQ(mounts[TargetPath(uid, deployid)], 1) << "recorded for " << uid << ": " << deployid;
  }
  for (const auto& [point, count] : mounts) {
    std::string deployid = point.substr(point.rfind('/') + 1);
    auto recorded = shares->find(deployid);
    EXPECT_TRUE(recorded != shares->end() && TargetPath(recorded->second, deployid) == point)
        << "mounted but not recorded: " << point << " (recorded for "
        << (recorded == shares->end() ? "nobody" : recorded->second) << ")";
  }

  // Every user lists every application, and an application shows as shared
  // whoever shared it.
  std::set<std::string> recorded, rest;
  for (const std::string& id : apps) (shares->count(id) ? recorded : rest).insert(id);
  httplib::Client client("127.0.0.1", 8080);
  for (const std::string& uid : kUsers) {
    SCOPED_TRACE(uid);
    auto page = client.Get("/", {{"X-HC-User-ID", uid}});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(DeployIDsIn(page->body, "shared-section"), recorded);
    EXPECT_EQ(DeployIDsIn(page->body, "available-section"), rest);
    // Each card of a shared application tells the user whether the folder
    // is mounted; none may claim that a recorded share is missing.
    size_t own = 0;
    for (const auto& [deployid, owner] : *shares) own += owner == uid;
    EXPECT_EQ(Count(page->body, "app-status status-mounted"), own);
    EXPECT_EQ(Count(page->body, "app-status status-other"), shares->size() - own);
    EXPECT_EQ(Count(page->body, "app-status status-missing"), 0u);
  }

  // The state that the burst left is the one that the next start restores.
  // Every mount left behind here is one that nobody can undo: the stop
  // unmounts only what is recorded.
  EXPECT_EQ(sandbox.StopService(), 0);
  EXPECT_EQ(MountsUnder(platformRoot), (std::map<std::string, int>{})) << "left after the stop";
  started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  for (const auto& [deployid, uid] : *shares) {
    EXPECT_EQ(MountsUnder(homesRoot)[TargetPath(uid, deployid)], 1) << "restored " << deployid;
  }
}

TEST(E2eConcurrency, OwnersSharingAndUnsharingAtOnceLeaveMountsStateAndPagesInAgreement) {
  BurstAndCheck(Senders::kOwner);
}

TEST(E2eConcurrency, UsersContendingForApplicationsLeaveMountsStateAndPagesInAgreement) {
  BurstAndCheck(Senders::kAnyUser);
}

}  // namespace
}  // namespace korvadel_test
