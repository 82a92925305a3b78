// The service killed outright at random moments while shares and unshares
// are under way. After every kill the state file still loads, and the next
// start mounts every share it records. A mount made just before the kill
// but not yet recorded may stay behind (mounts outlive the process in its
// namespace); a record without its mount may not.
#include <signal.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/e2e_env.h"
#include "e2e/seed.h"
#include "support/service_process.h"
#include "support/service_sandbox.h"

namespace korvadel_test {
namespace {

constexpr int kApps = 18;
constexpr int kRounds = 6;
constexpr int kThreads = 4;
const std::vector<std::string> kUsers = {"ann", "ben", "cho"};

// Checks what a start has restored against the record it started from.
void ExpectRecordedSharesMounted(const char* when) {
  SCOPED_TRACE(when);
  absl::StatusOr<Shares> shares = ReadShareState();
  ASSERT_TRUE(shares.ok()) << shares.status();
  std::map<std::string, int> mounts = MountsUnder(kHomeRoot);
  for (const auto& [deployid, uid] : *shares) {
    EXPECT_EQ(mounts[TargetPath(uid, deployid)], 1) << deployid << " of " << uid;
  }
  for (const auto& [point, count] : mounts) EXPECT_EQ(count, 1) << point;
}

TEST(E2eCrash, KilledMidBurstTheStateLoadsAndTheRestartMountsWhatItRecords) {
  std::vector<std::string> apps;
  for (int i = 0; i < kApps; ++i) {
    apps.push_back("app" + std::to_string(i));
    MakeSource(apps.back());
  }
  ServiceSandbox sandbox(FixtureListing(apps));
  const uint32_t seed = TestSeed();
  std::mt19937 rng(seed);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    absl::Status started = sandbox.StartService();
    ASSERT_TRUE(started.ok()) << started;
    // The port is bound only after the recorded shares are restored.
    ExpectRecordedSharesMounted("after the restart");
    EXPECT_EQ(sandbox.service().Stdout().find("Failed to initialize storage"), std::string::npos)
        << sandbox.service().Stdout();

    // Each application belongs to one user, so nothing is refused and every
    // request changes the mount table.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, threadSeed = static_cast<uint32_t>(rng())] {
        std::mt19937 choose(threadSeed);
        httplib::Client client("127.0.0.1", 8080);
        client.set_follow_location(false);
        while (!stop) {
          size_t app = choose() % apps.size();
          const char* path = choose() % 4 == 0 ? "/unmount" : "/mount";
          auto res = client.Post(path, {{"X-HC-User-ID", kUsers[app % kUsers.size()]}},
                                 "deployid=" + apps[app], kFormType);
          if (!res) break;  // killed
          // A share cut off by an earlier kill between making the folder
          // and mounting on it leaves the folder unmounted; unsharing it
          // then fails as for any folder that is not mounted.
          if (path == std::string("/unmount") && res->status == 200 &&
              res->body.find("<div class=\"error-banner\">取消挂载失败: umount failed: ") !=
                  std::string::npos &&
              res->body.find("not mounted") != std::string::npos) {
            continue;
          }
          EXPECT_EQ(res->status, 302) << path << " " << apps[app] << ": " << res->body;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
    sandbox.service().Signal(SIGKILL);
    EXPECT_EQ(sandbox.service().Wait(), 128 + SIGKILL);
    stop = true;
    for (std::thread& t : threads) t.join();

    absl::StatusOr<Shares> shares = ReadShareState();
    ASSERT_TRUE(shares.ok()) << shares.status();
    std::printf("round %d: %zu shares recorded at the kill\n", round, shares->size());
  }

  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  ExpectRecordedSharesMounted("after the last restart");
  // A clean stop undoes exactly what is recorded.
  absl::StatusOr<Shares> shares = ReadShareState();
  ASSERT_TRUE(shares.ok());
  std::map<std::string, int> before = MountsUnder(kHomeRoot);
  EXPECT_EQ(sandbox.StopService(), 0);
  std::map<std::string, int> after = MountsUnder(kHomeRoot);
  for (const auto& [deployid, uid] : *shares) EXPECT_EQ(after.count(TargetPath(uid, deployid)), 0u);
  EXPECT_EQ(before.size() - after.size(), shares->size());
}

}  // namespace
}  // namespace korvadel_test
