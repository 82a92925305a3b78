// The HTTP engine's wrappers: recovery from a failing handler, exact routes,
// the final-slash redirect and the request log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http_server.h"

namespace korvadel {
namespace {

// ListenAndServe blocks, so it runs on its own thread. SetUp polls is_running every 5 ms so the
// first request cannot reach the port before the listener does.
class HttpEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // Handlers here take httplib's request and response types directly.
    engine_.Handle("GET", "/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("index", "text/plain");
    });
    engine_.Handle("GET", "/help", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("help", "text/plain");
    });
    engine_.Handle("POST", "/mount", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("mounted", "text/plain");
    });
    engine_.Handle("GET", "/boom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("partial", "text/plain");
      // The content set just before the throw must not reach the client; the first test expects a
      // 500 with an empty body.
      throw std::runtime_error("handler failed on purpose");
    });
    server_ = std::thread([this] { engine_.ListenAndServe(8080); });
    while (!engine_.server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // Stop must come before join: the server thread returns only when ListenAndServe does.
    engine_.Stop();
    server_.join();
  }

  HttpEngine engine_;
  std::thread server_;
  httplib::Client client_{"127.0.0.1", 8080};
};

TEST_F(HttpEngineTest, FailingHandlerAnswers500WithEmptyBodyAndServingGoesOn) {
  auto res = client_.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  auto next = client_.Get("/");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "index");
}

TEST_F(HttpEngineTest, RoutesRedirectsAndNotFound) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/help", 200, ""},
      {"GET", "/help/", 301, "/help"},
      {"POST", "/mount/", 307, "/mount"},
      {"GET", "/mount", 404, ""},
      {"GET", "/mount/", 404, ""},
      {"POST", "/help", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "/help/x", 404, ""},
  };
  // The client reports redirects as they are instead of following them.
  client_.set_follow_location(false);
  for (const auto& c : cases) {
    auto res = std::string(c.method) == "GET" ? client_.Get(c.path)
                                              : client_.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.method << " " << c.path;
  }
}

TEST_F(HttpEngineTest, IdleConnectionsDoNotStallOtherClients) {
  // Each of these connects and then says nothing, holding a worker for as
  // long as it stays open, like a browser's idle keep-alive connections.
  std::vector<int> idle;
  // Each of the 48 raw loopback sockets connects and never sends, so the engine sees open
  // connections with no request on them.
  for (int i = 0; i < 48; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // A 10 s read timeout makes a stall fail the assertion below instead of hanging the test.
  client_.set_read_timeout(10, 0);
  auto res = client_.Get("/help");
  ASSERT_TRUE(res) << "a request behind " << idle.size() << " idle connections got no answer";
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) close(fd);
}

TEST(AccessLine, TakesTheClientAddressFromForwardingHeaders) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* want;
  } cases[] = {
      {"direct", {}, "| 192.0.2.1 |"},
      {"IPv4-mapped", {}, "| 192.0.2.1 |"},
      {"forwarded for", {{"X-Forwarded-For", "10.0.0.7, 10.0.0.1"}}, "| 10.0.0.7 |"},
      {"real ip", {{"X-Real-IP", "10.0.0.9"}}, "| 10.0.0.9 |"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/help";
    req.remote_addr = std::string(c.name) == "IPv4-mapped" ? "::ffff:192.0.2.1" : "192.0.2.1";
    req.headers = c.headers;
    std::string line = FormatAccessLine(req, 200, 1.5);
    std::string squeezed;
    // Runs of blanks are squeezed to one, so column padding does not affect the match.
    for (char ch : line) {
      if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
    }
    EXPECT_NE(squeezed.find(c.want), std::string::npos) << c.name << ": " << line;
    // These checks run on the unsqueezed line and look only for the method, the quoted path and
    // the status anywhere in it.
    EXPECT_NE(line.find("GET"), std::string::npos);
    EXPECT_NE(line.find("\"/help\""), std::string::npos);
    EXPECT_NE(line.find("200"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvadel
