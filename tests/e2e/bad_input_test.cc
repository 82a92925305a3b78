// Hostile deploy IDs and user IDs through HTTP. Each gets a failure page or
// an HTTP error, nothing is mounted, nothing appears under /tovapp, and the
// service goes on serving. The user's list holds most of the deploy IDs, so
// that they get past the catalogue to the mount manager.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/support/page_text.h"
#include "tests/support/service_process.h"
#include "tests/support/service_test.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

const std::string kLong(5000, 'a');

std::string Fixture() {
  auto app = [](const std::string& id) {
    return nlohmann::json{{"appid", "org.example.app"}, {"deploy_id", id}, {"title", "t"}};
  };
  nlohmann::json alice = nlohmann::json::array();
  for (const std::string& id :
       {std::string("photos"), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../photos"), std::string("x\0y", 3), std::string("line\nbreak"), kLong,
        std::string("%2e%2e")}) {
    alice.push_back(app(id));
  }
  return nlohmann::json{{"default", {app("photos"), app("calendar")}},
                        {"users", {{"alice", alice}}}}
      .dump();
}

std::string BannerOf(const std::string& page) {
  const std::string open = "<div class=\"error-banner\">";
  size_t at = page.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return page.substr(at, page.find("</div>", at) - at);
}

class E2eBadInput : public ServiceTest {
 protected:
  E2eBadInput() : ServiceTest(Fixture()) {}

  void SetUp() override {
    for (const char* id : {"photos", "calendar"}) MakeSource(id);
    Start();
    if (HasFatalFailure()) return;
    // One real share, so that the homes and the state file exist and a
    // hostile request has something to disturb.
    auto res = Post("/mount", "deployid=photos");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    tree_ = Tree(platformRoot);
    mounts_ = MountsUnder(platformRoot);
    state_ = ReadFile(stateFile);
  }

  void ExpectNothingChanged() {
    EXPECT_EQ(Tree(platformRoot), tree_);
    EXPECT_EQ(MountsUnder(platformRoot), mounts_);
    EXPECT_EQ(ReadFile(stateFile), state_);
  }

  void ExpectStillServing() {
    auto help = client_.Get("/help");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 200);
    EXPECT_TRUE(sandbox_.service().Running());
  }

  std::set<std::string> tree_;
  std::map<std::string, int> mounts_;
  std::string state_;
};

TEST_F(E2eBadInput, HostileDeployIDsGetAFailurePageAndTouchNothing) {
  const std::string kInvalid = "invalid deploy ID ";
  struct Case {
    const char* name;
    std::string field;          // the form body's encoding of the deploy ID
    std::string shareBanner;    // the share's banner begins with this
    std::string unshareBanner;  // likewise for the unshare; empty: redirect
  } cases[] = {
      {"empty", "deployid=", "Deploy ID 不能为空", "Deploy ID 不能为空"},
      {"dot", "deployid=.", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"dot dot", "deployid=..", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"dot dot, encoded", "deployid=%2E%2E", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"dot dot, lower-case encoding", "deployid=%2e%2e", "挂载失败: " + kInvalid,
       "取消挂载失败: " + kInvalid},
      {"slash", "deployid=a/b", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"slash, encoded", "deployid=a%2Fb", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"climbing out", "deployid=..%2Fphotos", "挂载失败: " + kInvalid,
       "取消挂载失败: " + kInvalid},
      {"NUL", "deployid=x%00y", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"NUL after a shared ID", "deployid=photos%00", "挂载失败: ", "取消挂载失败: " + kInvalid},
      {"newline", "deployid=line%0Abreak", "挂载失败: source path does not exist: ", ""},
      {"very long", "deployid=" + kLong, "挂载失败: 应用 ID 超过 255 字节",
       "取消挂载失败: 应用 ID 超过 255 字节"},
      {"256 bytes", "deployid=" + std::string(256, 'd'), "挂载失败: 应用 ID 超过 255 字节",
       "取消挂载失败: 应用 ID 超过 255 字节"},
      // The state file's JSON would keep another ID in its place.
      {"not UTF-8", "deployid=%FF%FE", "挂载失败: " + kInvalid, "取消挂载失败: " + kInvalid},
      {"percent signs are data", "deployid=%252e%252e",
       "挂载失败: source path does not exist: /tovapp/run/appvar/%2e%2e", ""},
      {"encoded slash is data", "deployid=a%252Fb", "挂载失败: 该应用不在您的应用列表中", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/mount", "/unmount"}) {
      SCOPED_TRACE(path);
      const std::string& banner = path == std::string("/mount") ? c.shareBanner : c.unshareBanner;
      auto res = Post(path, c.field);
      ASSERT_TRUE(res);
      if (banner.empty()) {
        EXPECT_EQ(res->status, 302);
      } else {
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(BannerOf(res->body).rfind(banner, 0), 0u) << BannerOf(res->body);
      }
      ExpectNothingChanged();
    }
  }
  ExpectStillServing();
}

TEST_F(E2eBadInput, HostileUserIDsGetAFailurePageOrAnErrorAndTouchNothing) {
  const std::string kInvalid = "invalid user ID ";
  const std::string kNoCatalogue = "获取应用列表失败: ";
  // The answer to a share and to an unshare of "calendar": a status, and
  // the error banner's beginning (empty for no banner).
  struct Answer {
    int status;
    std::string banner;
  };
  // Sent byte for byte, since an HTTP client library refuses most of them.
  // A newline cannot be sent in a header at all: it ends the line.
  struct Case {
    const char* name;
    std::string value;
    Answer share, unshare;
  } cases[] = {
      {"dot", ".", {200, "挂载失败: " + kInvalid}, {200, "取消挂载失败: " + kInvalid}},
      {"dot dot", "..", {200, "挂载失败: " + kInvalid}, {200, "取消挂载失败: " + kInvalid}},
      {"slash", "a/b", {200, "挂载失败: " + kInvalid}, {200, "取消挂载失败: " + kInvalid}},
      {"climbing into another home",
       "../alice",
       {200, "挂载失败: " + kInvalid},
       {200, "取消挂载失败: " + kInvalid}},
      // The gateway call cannot carry these, so the list page itself fails;
      // an unshare of what was never shared needs no list and changes nothing.
      {"tab", "al\tice", {500, kNoCatalogue}, {302, ""}},
      {"carriage return", "al\rice", {500, kNoCatalogue}, {302, ""}},
      // Refused, as the state file's JSON would keep another ID in its
      // place; the failure page is the list page, which fails as above.
      {"not UTF-8", "\xff\xfe", {500, kNoCatalogue}, {500, kNoCatalogue}},
      // Longer than a path component may be: refused before anything else.
      {"256 bytes", std::string(256, 'u'), {400, ""}, {400, ""}},
      {"very long", std::string(5000, 'u'), {400, ""}, {400, ""}},
      {"too long for a header", std::string(20000, 'u'), {431, ""}, {431, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Answer* expected : {&c.share, &c.unshare}) {
      const std::string path = expected == &c.share ? "/mount" : "/unmount";
      SCOPED_TRACE(path);
      const std::string body = "deployid=calendar";
      const std::string answer =
          RawExchange("POST " + path + " HTTP/1.1\r\nHost: korvadel\r\nX-HC-User-ID: " + c.value +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      EXPECT_EQ(RawStatus(answer), expected->status) << answer.substr(0, 300);
      const std::string banner = BannerOf(answer);
      if (expected->banner.empty()) {
        EXPECT_EQ(banner, "");
      } else {
        EXPECT_EQ(banner.rfind(expected->banner, 0), 0u) << banner;
      }
      ExpectNothingChanged();
    }
  }
  ExpectStillServing();
}

// The platform names users; the service takes the name as it comes and
// decodes nothing in it.
TEST_F(E2eBadInput, APercentEncodedUserIDIsANameLikeAnyOther) {
  auto res = Post("/mount", "deployid=calendar", "%2e%2e");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302) << BannerOf(res->body);
  std::map<std::string, int> mounts = mounts_;
  mounts[TargetPath("%2e%2e", "calendar")] = 1;
  EXPECT_EQ(MountsUnder(platformRoot), mounts);
  for (const std::string& path : Tree(platformRoot)) {
    if (!tree_.count(path) && path != stateFile + ".tmp") {
      EXPECT_EQ(path.rfind(homesRoot + "/%2e%2e", 0), 0u) << path;
    }
  }
  res = Post("/unmount", "deployid=calendar", "%2e%2e");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(MountsUnder(platformRoot), mounts_);
  EXPECT_FALSE(fs::exists(TargetPath("%2e%2e", "calendar")));
}

// The engine reads header values as C strings, so a raw NUL ends the user
// ID there: the request acts as the user named before it, which the client
// could have sent as it is, and nothing lands anywhere else.
TEST_F(E2eBadInput, ARawNulEndsTheUserID) {
  const std::string body = "deployid=calendar";
  const std::string answer = RawExchange(
      std::string("POST /mount HTTP/1.1\r\nHost: korvadel\r\nX-HC-User-ID: al\0ice\r\n", 60) +
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(RawStatus(answer), 302) << answer.substr(0, 300);
  std::map<std::string, int> mounts = mounts_;
  mounts[TargetPath("al", "calendar")] = 1;
  EXPECT_EQ(MountsUnder(platformRoot), mounts);
}

// An ID too long to be a path component is written to the audit line only
// in part (its first 200 bytes), marked as cut with its length, so a request
// cannot fill the log.
TEST_F(E2eBadInput, OverlongIDsAreCutInTheAuditLine) {
  auto res = Post("/mount", "deployid=" + std::string(300, 'd'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string log = Log();
  EXPECT_NE(log.find("AUDIT: User [alice] requested MOUNT for DeployID [" + std::string(200, 'd') +
                     "...(cut, 300 bytes)]"),
            std::string::npos);
  EXPECT_EQ(log.find(std::string(201, 'd')), std::string::npos);
  ExpectNothingChanged();
}

}  // namespace
}  // namespace korvadel_test
