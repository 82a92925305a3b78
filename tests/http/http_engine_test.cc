// The HTTP engine on its own, with test handlers: recovery from a failing
// handler, exact routes and the final-slash redirect, the form field as the
// engine parses it, every limit with its answer, and the request log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "share/http/http_server.h"
#include "tests/e2e/e2e_env.h"

namespace korvadel {
namespace {

using korvadel_test::RawExchange;
using korvadel_test::RawStatus;

// Each test gets a new fixture, so a new engine with these five routes listens on port 8080; the
// client sends real requests over loopback to that fixed port.
class HttpEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // Routes match whole paths only: "/" does not catch "/nothing", and "/help" does not catch
    // "/help/x", both of which the routing test expects as 404.
    engine_.handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { res.body = "index"; });
    // "/help" is the probe that the engine still serves: the limit test fetches it after every
    // broken request, and the idle-connection test fetches it behind the open sockets.
    engine_.handle(
        "GET", "/help", [](const HttpRequest&, HttpResponse& res) { res.body = "help"; },
        HttpEngine::Work::quick);
    // Echoes the form field and the identity header as the handler sees them.
    engine_.handle("POST", "/mount", [](const HttpRequest& req, HttpResponse& res) {
      // Brackets show an empty value as "[]". With no identity header sent, the answer ends in
      // "uid=[]", which the form-field test expects. The header test sends "X-HC-User-ID", so
      // looking it up as "x-hc-user-id" must still find it.
      res.body = "deployid=[" + std::string(req.formValue("deployid")) + "] uid=[" +
                 std::string(req.header("x-hc-user-id")) + "]";
    });
    engine_.handle("GET", "/boom", [](const HttpRequest&, HttpResponse& res) {
      res.body = "partial";
      // The body is set before the throw. The first test expects the 500 answer to have an empty
      // body, so the engine must drop "partial" rather than send it.
      throw std::runtime_error("handler failed on purpose");
    });
    // If the port cannot be taken, the test stops in SetUp and no request is sent.
    absl::Status started = engine_.start(8080);
    ASSERT_TRUE(started.ok()) << started;
  }

  HttpEngine engine_;
  httplib::Client client_{"127.0.0.1", 8080};
};

TEST_F(HttpEngineTest, FailingHandlerAnswers500WithEmptyBodyAndServingGoesOn) {
  auto res = client_.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // An empty body shows the engine replaced the handler's response instead of finishing it.
  EXPECT_EQ(res->body, "");
  auto next = client_.Get("/");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "index");
}

// A final slash redirects only to a route under the same method. GET gets 301 and POST gets 307,
// since 307 makes the client repeat the POST with its body. "GET /mount/" is a 404 because only
// POST has "/mount".
TEST_F(HttpEngineTest, RoutesRedirectsAndNotFound) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/help", 200, ""},          {"GET", "/help/", 301, "/help"},
      {"POST", "/mount/", 307, "/mount"}, {"GET", "/mount", 404, ""},
      {"GET", "/mount/", 404, ""},        {"POST", "/help", 404, ""},
      {"GET", "/nothing", 404, ""},       {"GET", "/help/x", 404, ""},
      {"GET", "/%68elp", 200, ""},    // escapes in the path are decoded
      {"GET", "/help%00", 404, ""},   // but a NUL does not cut it short
      {"GET", "/help?x=1", 200, ""},  // the query is not part of the path
  };
  // Without this, the client would follow the 301 and 307 itself and report only the final answer,
  // hiding the status and Location under test.
  client_.set_follow_location(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Every method other than GET is sent as a POST with an empty text/plain body.
    auto res = std::string(c.method) == "GET" ? client_.Get(c.path)
                                              : client_.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
    // Every answer carries nosniff, including redirects and 404s.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found");
    }
  }
}

TEST_F(HttpEngineTest, FormFieldIsTheBodysFirstPlainValue) {
  const std::string kMultipart = "multipart/form-data; boundary=XyZ";
  // One multipart section with boundary XyZ and CRLF line ends. Each case closes the body with
  // "--XyZ--\r\n".
  auto part = [](const std::string& disposition, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + value + "\r\n";
  };
  // The two raw-NUL cases build their strings with an explicit length (30 and 16 bytes). A const
  // char* constructor would stop at the NUL and drop the rest of the case.
  struct Case {
    const char* name;
    std::string path;  // with any query string
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"plain", "/mount", "application/x-www-form-urlencoded", "deployid=photos", "photos"},
      {"escapes and plus", "/mount", "application/x-www-form-urlencoded", "deployid=a%2Fb+c%25",
       "a/b c%"},
      {"first of two", "/mount", "application/x-www-form-urlencoded", "deployid=one&deployid=two",
       "one"},
      {"among others", "/mount", "application/x-www-form-urlencoded", "x=1&deployid=calendar&y=2",
       "calendar"},
      {"empty", "/mount", "application/x-www-form-urlencoded", "deployid=", ""},
      {"empty first of two", "/mount", "application/x-www-form-urlencoded", "deployid=&deployid=b",
       ""},
      {"starting with an escape", "/mount", "application/x-www-form-urlencoded",
       "deployid=%61b&x=1", "ab"},
      {"escapes only", "/mount", "application/x-www-form-urlencoded", "deployid=%61%62", "ab"},
      {"name without a value is an empty first value", "/mount",
       "application/x-www-form-urlencoded", "deployid&deployid=b", ""},
      {"query string does not count", "/mount?deployid=photos", "application/x-www-form-urlencoded",
       "other=1", ""},
      {"type with charset", "/mount", "application/x-www-form-urlencoded; charset=UTF-8",
       "deployid=photos", "photos"},
      {"other media type", "/mount", "text/plain", "deployid=photos", ""},
      // A form is its exact media type: one that only begins like a form's
      // is no form, and has no fields however its body reads.
      {"URL-encoded type with a suffix", "/mount", "application/x-www-form-urlencodedX",
       "deployid=photos", ""},
      {"URL-encoded type with a suffix, NUL in a name", "/mount",
       "application/x-www-form-urlencodedX", "deployid%00junk=photos", ""},
      {"URL-encoded type in a parameter only", "/mount",
       "text/plain; x=application/x-www-form-urlencoded", "deployid=photos", ""},
      {"multipart type with a suffix", "/mount", "multipart/form-dataX; boundary=XyZ",
       part("name=\"deployid\"", "photos") + "--XyZ--\r\n", ""},
      {"multipart", "/mount", kMultipart, part("name=\"deployid\"", "photos") + "--XyZ--\r\n",
       "photos"},
      {"multipart, mixed-case type", "/mount", "Multipart/Form-Data; boundary=XyZ",
       part("name=\"deployid\"", "photos") + "--XyZ--\r\n", "photos"},
      {"multipart, an upload does not count", "/mount", kMultipart,
       part("name=\"deployid\"; filename=\"a.txt\"", "upload") +
           part("name=\"deployid\"", "calendar") + "--XyZ--\r\n",
       "calendar"},
      {"multipart, first of two", "/mount", kMultipart,
       part("name=\"deployid\"", "one") + part("name=\"deployid\"", "two") + "--XyZ--\r\n", "one"},
      // A field is its whole name: one that only begins with "deployid"
      // is another field, even when what follows is a NUL.
      {"escaped NUL in a name", "/mount", "application/x-www-form-urlencoded",
       "deployid%00=app-b&deployid=app-a", "app-a"},
      {"raw NUL in a name", "/mount", "application/x-www-form-urlencoded",
       std::string("deployid\0=app-b&deployid=app-a", 30), "app-a"},
      {"name with more after it", "/mount", "application/x-www-form-urlencoded",
       "deployid+=app-b&deployidx=app-c&deployid=app-a", "app-a"},
      {"multipart, NUL in a name", "/mount", kMultipart,
       part(std::string("name=\"deployid\0\"", 16), "app-b") + part("name=\"deployid\"", "app-a") +
           "--XyZ--\r\n",
       "app-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Content-Type comes from the case. That type alone decides whether the body is parsed as
    // a form.
    auto res = client_.Post(c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // No identity header is sent here, so only the deployid part varies between cases.
    EXPECT_EQ(res->body, "deployid=[" + c.want + "] uid=[]");
  }
}

TEST_F(HttpEngineTest, HeaderValuesArriveAsSent) {
  // Percent escapes, a plus sign and raw UTF-8 bytes must reach the handler unchanged: header
  // values are not URL-decoded the way form values are.
  for (const std::string uid : {"a%62", "%2e%2e", "x+y", "\xe7\x94\xa8\xe6\x88\xb7"}) {
    auto res = client_.Post("/mount", {{"X-HC-User-ID", uid}}, "deployid=d",
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "deployid=[d] uid=[" + uid + "]");
  }
}

// Each request breaks one limit; each gets its status, and the service
// serves the next request as before.
TEST_F(HttpEngineTest, EveryLimitHasItsAnswer) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  std::string manyHeaders;
  // Two hundred short "X-Hn: v" lines stay far below 16 KiB, so that case breaks only the header
  // count limit.
  for (int i = 0; i < 200; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  // 102400 bytes with a form type must get 413 even though the route exists.
  const std::string bigBody(100 * 1024, 'a');
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  std::string bigChunks;
  // Each chunk size is hex 400, which is 1024 bytes, so 20 chunks give 20 KiB. That exceeds 16 KiB
  // only once the chunks are added up, not in any single chunk.
  for (int i = 0; i < 20; ++i) bigChunks += "400\r\n" + std::string(1024, 'b') + "\r\n";
  // A zero-size chunk and an empty line end a chunked body.
  bigChunks += "0\r\n\r\n";
  // The 1 MiB line never ends, so 431 must come before the whole line is read. The gzip request to
  // "/nothing" gets 415 rather than 404, so the encoding is checked before routing. The chunked
  // form splits "depl" and "oyid=x", and these must be joined into "deployid=x" for a 200.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header line of 1 MiB without a newline",
       "GET / HTTP/1.1\r\nHost: k\r\nX-Long: " + std::string(1 << 20, 'x'), 431},
      {"header block just over 16 KiB",
       "GET / HTTP/1.1\r\nHost: k\r\nX-Long: " + std::string(16 * 1024, 'x') + "\r\n\r\n", 431},
      {"200 headers", "GET / HTTP/1.1\r\nHost: k\r\n" + manyHeaders + "\r\n", 431},
      {"gzip body",
       "POST /mount HTTP/1.1\r\nHost: k\r\n" + form +
           "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n0123456789",
       415},
      {"gzip body to an unknown path",
       "POST /nothing HTTP/1.1\r\nHost: k\r\nContent-Encoding: gzip\r\nContent-Length: "
       "10\r\n\r\n0123456789",
       415},
      {"identity encoding is fine",
       "POST /mount HTTP/1.1\r\nHost: k\r\n" + form +
           "Content-Encoding: identity\r\nContent-Length: 10\r\n\r\ndeployid=x",
       200},
      {"100 KiB form",
       "POST /mount HTTP/1.1\r\nHost: k\r\n" + form +
           "Content-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody,
       413},
      {"body on a GET", "GET / HTTP/1.1\r\nHost: k\r\nContent-Length: 3\r\n\r\nabc", 413},
      {"chunked form",
       "POST /mount HTTP/1.1\r\nHost: k\r\n" + form + chunked +
           "\r\n4\r\ndepl\r\n6\r\noyid=x\r\n0\r\n\r\n",
       200},
      {"chunked form over 16 KiB",
       "POST /mount HTTP/1.1\r\nHost: k\r\n" + form + chunked + "\r\n" + bigChunks, 413},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost: k\r\nNoColon\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine answers a body too large while the client still sends it;
    // the client sends no more once the answer has begun.
    std::string answer = RawExchange(c.request);
    // Only the first 200 bytes of the answer are printed on failure, which keeps the output short
    // when a body is large.
    EXPECT_EQ(RawStatus(answer), c.status) << answer.substr(0, 200);
    // Fetching "/help" after each case shows the broken request left the engine serving.
    auto next = client_.Get("/help");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(HttpEngineTest, IdleConnectionsDoNotStallOtherClients) {
  // The engine and these clients share the process's descriptors: room
  // for both, whatever limit the test inherited.
  rlimit files{8192, 8192};
  // Soft and hard limits are both 8192, well above the 1100 sockets below plus the engine's own
  // descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  // Each of these connects and then says nothing, like a browser's idle
  // keep-alive connections; more than the engine keeps open at once.
  std::vector<int> idle;
  // 1100 connections are opened and nothing is sent on any of them.
  for (int i = 0; i < 1100; ++i) {
    int fd = korvadel_test::ConnectToService();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A 5 s read timeout turns a stalled engine into a failed assertion instead of a hung test.
  client_.set_read_timeout(5, 0);
  auto res = client_.Get("/help");
  ASSERT_TRUE(res) << "a request behind " << idle.size() << " idle connections got no answer";
  EXPECT_EQ(res->status, 200);
  // The idle sockets are closed only after the check, so they stay open for the whole request.
  for (int fd : idle) close(fd);
}

// formatAccessLine is called directly on a built request; no server or fixture is involved.
TEST(AccessLine, TakesTheClientAddressFromForwardingHeaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    const char* want;
  } cases[] = {
      {"direct", {}, "/help", "| 192.0.2.1 | GET \"/help\""},
      {"forwarded for", {{"X-Forwarded-For", "10.0.0.7, 10.0.0.1"}}, "/help", "| 10.0.0.7 |"},
      {"real ip", {{"X-Real-IP", "10.0.0.9"}}, "/help", "| 10.0.0.9 |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "GET";
    req.path = c.path;
    // The socket address is used only when no forwarding header names another client.
    req.remoteAddr = "192.0.2.1";
    req.headers = c.headers;
    std::string line = formatAccessLine(req, 200, 1.5);
    std::string squeezed;
    for (char ch : line) {
      if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
    }
    EXPECT_NE(squeezed.find(c.want), std::string::npos) << line;
    // The status is checked on the unsqueezed line with a blank on each side, so 200 cannot match
    // inside a longer number.
    EXPECT_NE(line.find(" 200 "), std::string::npos);
  }
}

}  // namespace
}  // namespace korvadel
