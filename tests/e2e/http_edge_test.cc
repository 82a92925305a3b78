// The service's HTTP edge under hostile clients: every bound answers with
// its status at a cost of little memory, thousands of idle connections leave
// room for real ones, a stalled platform fails pages at the deadline without
// piling up threads, and a stop during a burst of shares leaves nothing
// mounted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/support/page_text.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM") or a count
// ("Threads"); -1 when it cannot be read.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The service's workers, as the engine sizes its pool: twice the cores, at
// least four.
long ServiceWorkers() {
  const long cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(4L, 2 * cores);
}

// Threads the service runs besides its workers: the engine's, its own and
// the RPC layer's (which starts a few more under load).
constexpr long kOtherThreads = 28;

// Starts a new peak for VmHWM.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// `members` gzip members of 1 MiB of zeros each, one after another: a valid
// gzip body about a thousandth of the size it inflates to.
std::string GzipBomb(int members) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string member(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(member.data());
  z.avail_out = static_cast<uInt>(member.size());
  deflate(&z, Z_FINISH);
  member.resize(z.total_out);
  deflateEnd(&z);
  std::string body;
  body.reserve(member.size() * members);
  for (int i = 0; i < members; ++i) body += member;
  return body;
}

std::string Post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: korvadel\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(E2eHttpEdge, HostileRequestsGetTheirAnswerAndCostLittleMemory) {
  for (const char* id : {"photos", "calendar"}) MakeSource(id);
  ServiceSandbox sandbox(FixtureListing({"photos", "calendar"}));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  const pid_t pid = sandbox.service().pid();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string bomb = GzipBomb(1024);  // 1 GiB inflated
  ASSERT_LT(bomb.size(), 2u << 20);
  std::string manyHeaders;
  for (int i = 0; i < 200; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  std::string chunks;
  for (int i = 0; i < 20; ++i) chunks += "400\r\n" + std::string(1024, 'b') + "\r\n";

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string marker;  // in the answer, when not empty
  } cases[] = {
      {"header line of 1 MiB without a newline",
       "GET / HTTP/1.1\r\nHost: korvadel\r\nX-Long: " + std::string(1 << 20, 'x'), 431, ""},
      {"200 headers", "GET / HTTP/1.1\r\nHost: korvadel\r\n" + manyHeaders + "\r\n", 431, ""},
      {"gzip bomb to /mount",
       Post("/mount", form + "X-HC-User-ID: alice\r\nContent-Encoding: gzip\r\n", bomb), 415, ""},
      {"gzip bomb to an unknown path", Post("/nothing", "Content-Encoding: gzip\r\n", bomb), 415,
       ""},
      {"100 KiB form",
       Post("/mount", form + "X-HC-User-ID: alice\r\n",
            "deployid=photos&x=" + std::string(100 * 1024, 'x')),
       413, ""},
      {"chunked form of 20 KiB",
       "POST /mount HTTP/1.1\r\nHost: korvadel\r\n" + form +
           "X-HC-User-ID: alice\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n",
       413, ""},
      {"identity header twice",
       Post("/mount", form + "X-HC-User-ID: alice\r\nX-HC-User-ID: bob\r\n", "deployid=photos"),
       400, "X-HC-User-ID"},
      {"300-byte deploy ID",
       Post("/mount", form + "X-HC-User-ID: alice\r\n", "deployid=" + std::string(300, 'd')), 200,
       "应用 ID 超过 255 字节"},
      {"line break in the path",
       "GET /%0a2026/01/01%2000:00:00%20main.cc:1:%20AUDIT HTTP/1.1\r\nHost: korvadel\r\n"
       "Connection: close\r\n\r\n",
       404, ""},
  };
  const long idle = StatusField(pid, "VmRSS");
  ASSERT_GT(idle, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPeak(pid);
    const long before = StatusField(pid, "VmRSS");
    const std::string answer = RawExchange(c.request);
    EXPECT_EQ(RawStatus(answer), c.status) << answer.substr(0, 300);
    if (!c.marker.empty()) {
      EXPECT_NE(answer.find(c.marker), std::string::npos);
    }
    const long growth = StatusField(pid, "VmHWM") - before;
    EXPECT_LT(growth, 4 * 1024) << "peak grew by " << growth << " kB";
    httplib::Client client("127.0.0.1", 8080);
    auto help = client.Get("/help");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 200);
  }
  // Nothing was shared, and the path's line break did not start a line.
  EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
  EXPECT_EQ(sandbox.service().Stdout().find("\n2026/01/01 00:00:00 main.cc:1: AUDIT"),
            std::string::npos);
  EXPECT_NE(sandbox.service().Stdout().find("\"/\\n2026/01/01 00:00:00 main.cc:1: AUDIT\""),
            std::string::npos);
  EXPECT_LT(StatusField(pid, "VmRSS") - idle, 8 * 1024);
}

TEST(E2eHttpEdge, ThousandsOfIdleConnectionsLeaveRoomForRealOnes) {
  rlimit files{8192, 8192};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  MakeSource("photos");
  ServiceSandbox sandbox(FixtureListing({"photos"}));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  const pid_t pid = sandbox.service().pid();
  const long idleRss = StatusField(pid, "VmRSS");

  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = ConnectToService();
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::vector<int> slow;
  const std::string trickle = "GET /help HTTP/1.1\r\nHost: korvadel\r\nX-Slow: zzzzzzzz";
  for (int i = 0; i < 20; ++i) slow.push_back(ConnectToService());
  for (int fd : slow) send(fd, trickle.data(), 20, MSG_NOSIGNAL);  // a request under way

  httplib::Client client("127.0.0.1", 8080);
  client.set_follow_location(false);
  client.set_read_timeout(5, 0);
  const httplib::Headers alice = {{"X-HC-User-ID", "alice"}};
  auto begin = Clock::now();
  auto page = client.Get("/", alice);
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  auto share = client.Post("/mount", alice, "deployid=photos", formType);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->status, 302);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(1));

  // The engine keeps about a thousand open: the oldest idle ones were
  // closed to make room, at once, and none of the requests under way.
  int closed = 0;
  for (int fd : idle) {
    char byte;
    closed += recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_GE(closed, 2000 - 1024);
  for (int fd : slow) {
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a request under way was cut";
  }
  EXPECT_LT(StatusField(pid, "VmRSS") - idleRss, 64 * 1024);
  EXPECT_LE(StatusField(pid, "Threads"), ServiceWorkers() + kOtherThreads);
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
}

// The development gateway holds every call of user "slow" for longer than the
// service's deadline. As many pages as the service has workers, so each
// waits only its own deadline.
TEST(E2eHttpEdge, AStalledGatewayFailsPagesAtTheDeadlineWithoutPilingUpThreads) {
  ServiceSandbox sandbox(R"json({
    "default": [{"appid": "a", "deploy_id": "photos", "title": "photos"}],
    "faults": {"slow": {"delay_ms": 45000}}
  })json");
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;
  const pid_t pid = sandbox.service().pid();
  const long kThreadBound = ServiceWorkers() + kOtherThreads;
  ASSERT_LE(StatusField(pid, "Threads"), kThreadBound);

  const int kPages = static_cast<int>(ServiceWorkers());
  std::vector<std::thread> pages;
  std::vector<int> statuses(kPages, 0);
  std::vector<std::string> bodies(kPages);
  auto begin = Clock::now();
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", 8080);
      client.set_read_timeout(60, 0);
      auto res = client.Get("/", {{"X-HC-User-ID", "slow"}});
      if (res) {
        statuses[i] = res->status;
        bodies[i] = res->body;
      }
    });
  }
  // Three times as many again, which their clients give up on: they only
  // wait their turn, and no thread is made for any of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::thread> abandoned;
  for (int i = 0; i < 3 * kPages; ++i) {
    abandoned.emplace_back([] {
      httplib::Client client("127.0.0.1", 8080);
      client.set_read_timeout(1, 0);
      client.Get("/", {{"X-HC-User-ID", "slow"}});
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Meanwhile the help page answers and the threads stay few: the workers,
  // the engine's and the service's own, and the RPC layer's (which starts a
  // few more under load), far fewer than the requests waiting.
  httplib::Client client("127.0.0.1", 8080);
  auto help = client.Get("/help");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200);
  EXPECT_LE(StatusField(pid, "Threads"), kThreadBound);
  for (std::thread& t : abandoned) t.join();
  for (std::thread& t : pages) t.join();
  const auto took = Clock::now() - begin;
  for (int i = 0; i < kPages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 500);
    EXPECT_NE(bodies[i].find("获取应用列表失败: query application failed: "), std::string::npos);
  }
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(44));
  EXPECT_TRUE(sandbox.service().Running());
}

TEST(E2eHttpEdge, AStopDuringABurstOfSharesLeavesNothingMounted) {
  std::vector<std::string> apps;
  for (int i = 0; i < 24; ++i) {
    apps.push_back("app" + std::to_string(i));
    MakeSource(apps.back());
  }
  ServiceSandbox sandbox(FixtureListing(apps));
  absl::Status started = sandbox.StartService();
  ASSERT_TRUE(started.ok()) << started;

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        httplib::Client client("127.0.0.1", 8080);
        client.set_follow_location(false);
        const std::string user = "user" + std::to_string(t);
        const std::string id = apps[(t * 6 + i) % apps.size()];
        client.Post(i % 3 == 2 ? "/unmount" : "/mount", {{"X-HC-User-ID", user}}, "deployid=" + id,
                    formType);
      }
    });
  }
  // The stop comes once the burst has shares recorded and mounted, so that
  // it has something to undo.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (MountsUnder(homesRoot).size() < 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(MountsUnder(homesRoot).size(), 4u) << "the burst mounted nothing";
  sandbox.service().Signal(SIGTERM);
  EXPECT_EQ(sandbox.service().Wait(), 0);
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(MountsUnder(homesRoot), (std::map<std::string, int>{}));
  // The record keeps the shares made before the stop, for the next start.
  absl::StatusOr<Shares> shares = ReadShareState();
  ASSERT_TRUE(shares.ok()) << shares.status();
  EXPECT_FALSE(shares->empty());
}

}  // namespace
}  // namespace korvadel_test
