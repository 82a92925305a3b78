// The service killed outright at random moments while shares and unshares
// are under way. After every kill the state file still loads, and the next
// start mounts every share it records. A mount made just before the kill
// but not yet recorded may stay behind (mounts outlive the process in its
// namespace); a record without its mount may not.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/seed.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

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
  std::map<std::string, int> mounts = MountsUnder(homesRoot);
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
                                 "deployid=" + apps[app], formType);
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
  std::map<std::string, int> before = MountsUnder(homesRoot);
  EXPECT_EQ(sandbox.StopService(), 0);
  std::map<std::string, int> after = MountsUnder(homesRoot);
  for (const auto& [deployid, uid] : *shares) EXPECT_EQ(after.count(TargetPath(uid, deployid)), 0u);
  EXPECT_EQ(before.size() - after.size(), shares->size());
}

// A stop that comes while the recorded shares are still being mounted at
// start: the restore ends after the share it is mounting, and the clean-up
// then undoes everything, so nothing of the service stays mounted where the
// file manager looks, and the records are as they were.
TEST(E2eCrash, AStopDuringTheRestoreLeavesNothingMounted) {
  constexpr int kShares = 50;
  std::vector<std::string> apps;
  std::string state = "{\n", modes = "{\n";
  for (int i = 0; i < kShares; ++i) {
    apps.push_back("app" + std::to_string(10 + i));
    MakeSource(apps.back());
    state += "  \"" + apps.back() + "\": \"" + kUsers[i % kUsers.size()] + "\"" +
             (i + 1 < kShares ? ",\n" : "\n}");
    // Every fifth one read-only, and so staged before it reaches the home.
    if (i % 5 == 0)
      modes += std::string(modes.size() > 2 ? ",\n" : "") + "  \"" + apps.back() + "\": \"ro\"";
  }
  modes += "\n}";
  WriteFile(stateFile, state);
  WriteFile(modesFile, modes);
  // Mounting slower than unmounting, so that a clean-up running beside the
  // restore would overtake it and leave the shares mounted after it behind.
  WriteScript("/tovapp/dev/slow-bin/mount", "#!/bin/sh\nsleep 0.02\nexec /bin/mount \"$@\"\n");
  ServiceSandbox sandbox(FixtureListing(apps));
  ASSERT_TRUE(sandbox.StartGateway().ok());
  std::mt19937 rng(TestSeed());

  for (int round = 0; round < 3; ++round) {
    // How many shares are restored before the stop comes.
    const int moment = std::uniform_int_distribution<int>(0, kShares - 1)(rng);
    SCOPED_TRACE("stop after " + std::to_string(moment) + " restored");
    const size_t logStart = ReadFile(logFile).size();
    auto service =
        ChildProcess::StartKorvadel({"PATH=/tovapp/dev/slow-bin:" + std::string(getenv("PATH"))});
    ASSERT_TRUE(service.ok());
    const auto restored = [&] {
      const std::string log =
          ReadFile(logFile).substr(std::min(logStart, ReadFile(logFile).size()));
      int count = 0;
      for (size_t at = log.find("Restored "); at != std::string::npos;
           at = log.find("Restored ", at + 1)) {
        ++count;
      }
      return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The restore begins by saying where the homes lie.
    const auto restoring = [&] { return ReadFile(logFile).find("lie on mount", logStart); };
    while ((restoring() == std::string::npos || restored() < moment) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Else the stop below would meet no restore, and nothing mounted after
    // it would prove nothing.
    ASSERT_NE(restoring(), std::string::npos) << "the restore never began";
    ASSERT_GE(restored(), moment) << "the restore never got that far";
    (*service)->Signal(SIGTERM);
    EXPECT_EQ((*service)->Wait(30s), 0);
    EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
    // The restore stopped at the share it was mounting, rather than
    // mounting the rest only for the clean-up to undo them.
    const std::string log = ReadFile(logFile).substr(logStart);
    const size_t stopped = log.find("Received termination signal");
    ASSERT_NE(stopped, std::string::npos) << log;
    const size_t first = log.find("Restored ", stopped);
    EXPECT_TRUE(first == std::string::npos || log.find("Restored ", first + 1) == std::string::npos)
        << log;
    EXPECT_EQ(MountView().DataMountsUnder("/"), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(stateFile), state);
    EXPECT_EQ(ReadFile(modesFile), modes);
  }
}

}  // namespace
}  // namespace korvadel_test
