// Clients that open a connection and then send nothing, or send their
// request a byte at a time, must not keep the service from answering
// everyone else.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

// More than any fixed pool of worker threads would hold: each of them keeps
// a thread of the service for as long as it stays open.
constexpr int kIdle = 150;
constexpr int kTrickling = 12;
// Far above a normal answer on a loaded machine, far below "stuck".
constexpr auto kPrompt = std::chrono::seconds(2);

TEST(E2eSlowClients, IdleAndTricklingConnectionsDoNotHoldUpOtherRequests) {
  MakeSource("photos");
  ServiceSandbox sandbox(FixtureListing({"photos"}));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;

  struct Slow {
    int fd;
    std::string text;  // what it sends, a byte a second
  };
  std::vector<Slow> slow;
  for (int i = 0; i < kIdle; ++i) slow.push_back({ConnectToService(), ""});
  for (int i = 0; i < kTrickling; ++i) {
    slow.push_back({ConnectToService(),
                    i % 2 == 0
                        ? "GET /help HTTP/1.1\r\nHost: korvadel\r\nX-Slow: " + std::string(64, 'z')
                        // A body that never arrives in full.
                        : "POST /mount HTTP/1.1\r\nHost: korvadel\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 100\r\n\r\ndeployid=photos"});
  }
  for (const Slow& s : slow) ASSERT_GE(s.fd, 0);

  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t sent = 0; !done; ++sent) {
      for (const Slow& s : slow) {
        if (sent < s.text.size()) send(s.fd, &s.text[sent], 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A few rounds, so that the slow requests are well under way.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* path : {"/help", "/"}) {
      httplib::Client client("127.0.0.1", 8080);
      client.set_read_timeout(10, 0);
      auto begin = std::chrono::steady_clock::now();
      auto res = client.Get(path, {{"X-HC-User-ID", "alice"}});
      auto took = std::chrono::steady_clock::now() - begin;
      ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << path;
      EXPECT_LT(took, kPrompt) << path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  done = true;
  trickle.join();
  for (const Slow& s : slow) close(s.fd);

  // None of the half-sent shares went through.
  EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
  EXPECT_TRUE(sandbox.service().Running());
}

}  // namespace
}  // namespace korvadel_test
