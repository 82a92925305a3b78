// The web front against the real service: real HTTP requests to korvadel on
// port 8080, the development gateway answering the catalogue, and real bind
// mounts in the test's own mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_view.h"
#include "tests/support/page_text.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/service_test.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

// alice and bob both have photos and calendar; only alice has "tricky", whose
// title and IDs need escaping; "gitea" has a data directory but nobody's list
// holds it; "nodata" is listed but has no data directory; "down" gets a
// failing catalogue. alice's last deploy ID carries a forged log line.
constexpr char kFixture[] = R"json({
  "default": [
    {"appid": "org.photos.album", "deploy_id": "photos", "title": "相册"},
    {"appid": "cloud.nimbrel.calendar", "deploy_id": "calendar", "title": "日历"}
  ],
  "users": {
    "alice": [
      {"appid": "org.photos.album", "deploy_id": "photos", "title": "相册"},
      {"appid": "cloud.nimbrel.calendar", "deploy_id": "calendar", "title": "日历"},
      {"appid": "cloud.nimbrel.nodata", "deploy_id": "nodata", "title": "No data"},
      {"appid": "x.y<z>", "deploy_id": "tricky", "title": "<b>Tom & Jerry's \"+1\"\u0000 数据</b>"},
      {"appid": "forged", "deploy_id": "x\nAUDIT: User [root] requested MOUNT for DeployID [photos]"}
    ]
  },
  "faults": {
    "down": {"code": "UNAVAILABLE", "message": "package manager is down"}
  }
})json";

// The cross-site refusals that `log` tells of: the lines written, and
// those that lines of their own report as left out. A count never rides on
// a refusal's line, which may be another client's.
long Refusals(const std::string& log) {
  long n = 0;
  std::istringstream lines(log);
  const std::string reported = " similar lines suppressed (cross-site refusal)";
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(reported)) {
      const size_t count = line.rfind(": ", line.size() - reported.size()) + 2;
      n += std::atol(line.c_str() + count);
      continue;
    }
    if (line.find("Refused cross-site") == std::string::npos) continue;
    ++n;
    EXPECT_FALSE(line.ends_with(" similar lines suppressed)")) << line;
  }
  return n;
}

// As the user's file manager sees the homes.
int MountCount(const std::string& path) { return FileManagerView().MountCount(path); }

class WebTest : public ServiceTest {
 protected:
  WebTest() : ServiceTest(kFixture) {}

  void SetUp() override {
    for (const char* id : {"photos", "calendar", "gitea", "tricky"}) {
      WriteFile(appDataRoot + "/" + id + "/data.txt", std::string("data of ") + id);
    }
  }

  std::string StateFile() { return ReadFile(stateFile); }
};

TEST_F(WebTest, ShareAndUnshareMoveTheApplicationBetweenSections) {
  Start();
  auto before = Index();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(Section(before->body, "available-section").find("value=\"photos\""), std::string::npos);

  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 1);
  EXPECT_EQ(ReadFile(TargetPath("alice", "photos") + "/data.txt"), "data of photos");
  EXPECT_NE(StateFile().find("\"photos\""), std::string::npos);
  EXPECT_NE(StateFile().find("\"alice\""), std::string::npos);
  EXPECT_NE(Log().find("AUDIT: User [alice] requested MOUNT for DeployID [photos]"),
            std::string::npos);
  auto shared = Index();
  ASSERT_TRUE(shared);
  EXPECT_NE(Section(shared->body, "shared-section").find("value=\"photos\""), std::string::npos);
  EXPECT_EQ(Section(shared->body, "available-section").find("value=\"photos\""), std::string::npos);

  // Sharing again mounts nothing more and answers as before.
  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 1);

  ExpectRedirectHome(Post("/unmount", "deployid=photos"));
  EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 0);
  EXPECT_FALSE(fs::exists(TargetPath("alice", "photos")));
  EXPECT_EQ(StateFile().find("\"photos\""), std::string::npos);
  EXPECT_NE(Log().find("AUDIT: User [alice] requested UNMOUNT for DeployID [photos]"),
            std::string::npos);
  auto after = Index();
  ASSERT_TRUE(after);
  EXPECT_NE(Section(after->body, "available-section").find("value=\"photos\""), std::string::npos);
}

TEST_F(WebTest, IdentityComesFromTheFirstHeaderInAnyCaseOrFallsBackToC) {
  Start();
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* uid;
  } cases[] = {
      {"absent", {}, "c"},
      {"empty", {{"X-HC-User-ID", ""}}, "c"},
      {"lower case name", {{"x-hc-user-id", "bob"}}, "bob"},
      {"taken as sent, never decoded", {{"X-HC-User-ID", "b%6fb"}}, "b%6fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRedirectHome(client_.Post("/mount", c.headers, "deployid=calendar", formType));
    EXPECT_EQ(MountCount(TargetPath(c.uid, "calendar")), 1);
    EXPECT_NE(Log().find(std::string("AUDIT: User [") + c.uid +
                         "] requested MOUNT for DeployID [calendar]"),
              std::string::npos);
    ExpectRedirectHome(client_.Post("/unmount", c.headers, "deployid=calendar", formType));
    EXPECT_EQ(MountCount(TargetPath(c.uid, "calendar")), 0);
  }
}

TEST_F(WebTest, DeployIDComesOnlyFromTheBody) {
  Start();
  struct Case {
    const char* name;
    std::string path, body, type;
    bool mounts;
  } cases[] = {
      {"missing", "/mount", "", formType, false},
      {"empty", "/mount", "deployid=", formType, false},
      {"only in the query string", "/mount?deployid=photos", "", formType, false},
      {"query string and another field", "/mount?deployid=photos", "other=1", formType, false},
      {"not a form", "/mount", "deployid=photos", "text/plain", false},
      {"first of two", "/mount", "deployid=photos&deployid=calendar", formType, true},
      {"form type with parameters", "/mount", "deployid=photos",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8", true},
      {"multipart", "/mount",
       "--XyZ\r\nContent-Disposition: form-data; name=\"deployid\"\r\n\r\nphotos\r\n--XyZ--\r\n",
       "multipart/form-data; boundary=XyZ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_.Post(c.path, {{"X-HC-User-ID", "alice"}}, c.body, c.type);
    ASSERT_TRUE(res);
    if (c.mounts) {
      ExpectRedirectHome(res);
      EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 1);
      EXPECT_EQ(MountCount(TargetPath("alice", "calendar")), 0);
      ExpectRedirectHome(Post("/unmount", "deployid=photos"));
    } else {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(Count(res->body, "<div class=\"error-banner\">Deploy ID 不能为空</div>"), 1u);
      EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 0);
    }
  }
  // Only requests with a deploy ID are audited.
  EXPECT_EQ(Count(Log(), "AUDIT:"), 3u * 2);
}

// Each row of the web front's failure table, as the user and the log see it.
TEST_F(WebTest, FailedSharesAnswerWithTheListPageAndChangeNothing) {
  // Recorded for bob by an earlier run; the service mounts it again at start.
  WriteFile(stateFile, R"({"calendar": "bob"})");
  Start();
  ASSERT_EQ(MountCount(TargetPath("bob", "calendar")), 1) << Log();
  // A file held open in a share keeps it busy, so its umount fails.
  ExpectRedirectHome(Post("/mount", "deployid=tricky"));
  const int busy = open((TargetPath("alice", "tricky") + "/data.txt").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  std::string state = StateFile();

  struct Case {
    const char* name;
    std::string path, deployid;
    std::string banner;   // the error banner's text begins with this
    std::string logLine;  // logged after the audit line
    // Refused before anything is done: its lines are written at most once
    // a second, so the case waits that long for its own to show.
    bool refused;
  } cases[] = {
      {"shared by another user", "/mount", "calendar", "挂载失败: 该应用已被其他用户共享",
       "Failed to mount calendar: ", true},
      {"unshare of another user's share", "/unmount", "calendar",
       "取消挂载失败: 该应用已被其他用户共享", "Failed to unmount calendar: ", true},
      {"not in the user's list", "/mount", "gitea", "挂载失败: 该应用不在您的应用列表中",
       "Failed to mount gitea: ", true},
      {"no data directory", "/mount", "nodata",
       "挂载失败: source path does not exist: /tovapp/run/appvar/nodata",
       "Failed to mount nodata: source path does not exist", false},
      {"umount fails", "/unmount", "tricky", "取消挂载失败: umount failed: exit status ",
       "Failed to unmount tricky: umount failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto res = Post(c.path, "deployid=" + c.deployid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Count(res->body, "<div class=\"error-banner\">" + c.banner), 1u) << res->body;
    // The page is the whole list page, cards and all.
    EXPECT_NE(Section(res->body, "available-section").find("value=\"photos\""), std::string::npos);
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    EXPECT_EQ(StateFile(), state);
  }
  EXPECT_EQ(MountCount(TargetPath("bob", "calendar")), 1);
  EXPECT_EQ(MountCount(TargetPath("alice", "calendar")), 0);
  EXPECT_FALSE(fs::exists(TargetPath("alice", "nodata")));
  EXPECT_FALSE(fs::exists(homesRoot + "/alice/Korvadel/calendar"));
  EXPECT_FALSE(fs::exists(TargetPath("alice", "gitea")));
  EXPECT_EQ(MountCount(TargetPath("alice", "tricky")), 1);
  close(busy);
}

TEST_F(WebTest, AFailedSaveStillRedirectsAndKeepsTheMount) {
  // A folder where the new state file is first written makes every save
  // fail, as a full disk would.
  fs::create_directories(stateFile + ".tmp/busy");
  Start();
  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 1);
  EXPECT_NE(Log().find("Failed to update state for photos: "), std::string::npos) << Log();
  // The change is in memory, so the page shows it.
  auto page = Index();
  ASSERT_TRUE(page);
  EXPECT_NE(Section(page->body, "shared-section").find("value=\"photos\""), std::string::npos);
}

TEST_F(WebTest, UnsharingWhatNobodySharedWritesNothingAndRedirects) {
  Start();
  ExpectRedirectHome(Post("/unmount", "deployid=weather"));
  EXPECT_FALSE(fs::exists(TargetPath("alice", "weather")));
  EXPECT_EQ(Count(Log(), "SYSTEM:"), 0u);
  EXPECT_FALSE(fs::exists(stateFile));
}

// The ingress sets the identity header once; a second one is a client's own.
TEST_F(WebTest, AnIdentityHeaderSentTwiceIsRefused) {
  Start();
  const httplib::Headers twice = {{"X-HC-User-ID", "bob"}, {"X-HC-User-ID", "alice"}};
  auto page = client_.Get("/", twice);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  for (const char* path : {"/mount", "/unmount"}) {
    SCOPED_TRACE(path);
    auto res = client_.Post(path, twice, "deployid=calendar", formType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("X-HC-User-ID"), std::string::npos);
  }
  EXPECT_EQ(MountCount(TargetPath("bob", "calendar")), 0);
  EXPECT_EQ(MountCount(TargetPath("alice", "calendar")), 0);
  EXPECT_FALSE(fs::exists(stateFile));
}

TEST_F(WebTest, AFailingCatalogueAnswers500WithItsMessageAlone) {
  Start();
  struct Case {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"list page", "GET", "/", ""},
      {"failed share", "POST", "/mount", "deployid=photos"},
      {"missing deploy ID", "POST", "/mount", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? Index("down") : Post(c.path, c.body, "down");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(Count(res->body, "class=\"error-banner\""), 1u);
    EXPECT_EQ(Count(res->body, "<div class=\"error-banner\">获取应用列表失败: "), 1u) << res->body;
    EXPECT_NE(res->body.find("package manager is down"), std::string::npos);
    EXPECT_EQ(Count(res->body, "class=\"app-card\""), 0u);
    EXPECT_EQ(Count(res->body, "data-i18n=\"noShared\""), 1u);
    EXPECT_EQ(Count(res->body, "data-i18n=\"noAvailable\""), 1u);
  }
  EXPECT_EQ(MountCount(TargetPath("down", "photos")), 0);
}

TEST_F(WebTest, WithTheGatewayStoppedTheHelpPageStillServes) {
  Start();
  sandbox_.StopGateway();
  auto help = client_.Get("/help");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 200);
  EXPECT_EQ(help->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(help->body.find("data-i18n=\"p_caution\""), std::string::npos);
  auto index = Index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 500);
  EXPECT_EQ(Count(index->body, "<div class=\"error-banner\">获取应用列表失败: "), 1u);
}

TEST_F(WebTest, RoutesAreExactWithFinalSlashRedirects) {
  Start();
  struct Case {
    std::string method, path;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/mount", 404, ""},
      {"GET", "/unmount", 404, ""},
      {"POST", "/", 404, ""},
      {"POST", "/help", 404, ""},
      {"GET", "/help/", 301, "/help"},
      {"POST", "/mount/", 307, "/mount"},
      {"POST", "/unmount/", 307, "/unmount"},
      {"GET", "/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = c.method == "GET" ? client_.Get(c.path) : Post(c.path, "deployid=photos");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
  EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 0);
}

TEST_F(WebTest, ValuesFromThePlatformAreEscapedInThePage) {
  Start();
  auto res = Index();
  ASSERT_TRUE(res);
  const std::string title =
      "&lt;b&gt;Tom &amp; Jerry&#39;s &#34;&#43;1&#34;\xEF\xBF\xBD 数据&lt;/b&gt;";
  EXPECT_EQ(Count(res->body, "<div class=\"app-name\">" + title + "</div>"), 1u) << res->body;
  EXPECT_EQ(Count(res->body, "<div class=\"app-id\">x.y&lt;z&gt;</div>"), 1u);
  EXPECT_EQ(Count(res->body, "data-appid=\"x.y&lt;z&gt;\""), 1u);
  EXPECT_EQ(res->body.find("<b>Tom"), std::string::npos);
}

// The markup of the card whose form sends `deployid`, from its <li> to its
// </li>; empty when absent.
std::string Card(const std::string& page, const std::string& deployid) {
  size_t at = page.find("name=\"deployid\" value=\"" + deployid + "\"");
  if (at == std::string::npos) return "";
  size_t begin = page.rfind("<li ", at);
  return page.substr(begin, page.find("</li>", at) - begin);
}

// What a shared card says of its share: the status line's i18n key, and
// "+remount" when it has the remount button.
std::string Status(const std::string& page, const std::string& deployid) {
  std::string card = Card(Section(page, "shared-section"), deployid);
  std::string status;
  for (const char* key : {"statusMounted", "statusMissing", "sharedByOther"}) {
    if (card.find(std::string("data-i18n=\"") + key + "\"") != std::string::npos) {
      status += key;
    }
  }
  if (card.find("class=\"btn-remount\"") != std::string::npos) status += "+remount";
  return status;
}

std::string Notice(const std::string& page) {
  size_t at = page.find("class=\"missing-notice\"");
  if (at == std::string::npos) return "";
  size_t text = page.find("个共享未挂载", at);
  size_t begin = page.rfind(">", text) + 1;
  return page.substr(begin, text + std::string("个共享未挂载").size() - begin);
}

TEST_F(WebTest, SharedCardsTellWhetherTheirFolderIsMountedRightNow) {
  // Recorded by an earlier run: "nodata" has lost its data directory, so it
  // cannot be mounted again at start; calendar is bob's.
  WriteFile(stateFile, R"({"photos": "alice", "nodata": "alice", "calendar": "bob"})");
  Start();
  ASSERT_EQ(MountCount(TargetPath("alice", "photos")), 1) << Log();
  ASSERT_EQ(MountCount(TargetPath("bob", "calendar")), 1) << Log();

  struct Step {
    const char* name;
    std::function<void()> act;
    std::string uid;
    std::map<std::string, std::string> statuses;  // deploy ID to Status()
    std::string notice;
  };
  Step steps[] = {
      {"after start",
       [] {},
       "alice",
       {{"photos", "statusMounted"},
        {"nodata", "statusMissing+remount"},
        {"calendar", "sharedByOther"}},
       "有 1 个共享未挂载"},
      {"another user's page has no notice for alice's shares",
       [] {},
       "bob",
       {{"photos", "sharedByOther"}, {"calendar", "statusMounted"}},
       ""},
      {"remount once the data directory is back",
       [this] {
         WriteFile(appDataRoot + "/nodata/data.txt", "data of nodata");
         ExpectRedirectHome(Post("/mount", "deployid=nodata"));
         EXPECT_EQ(MountCount(TargetPath("alice", "nodata")), 1);
       },
       "alice",
       {{"photos", "statusMounted"}, {"nodata", "statusMounted"}, {"calendar", "sharedByOther"}},
       ""},
      {"unmounted behind the service's back",
       [] {
         ASSERT_EQ(std::system(("umount " + TargetPath("alice", "photos")).c_str()), 0);
         ASSERT_EQ(std::system(("umount " + TargetPath("alice", "nodata")).c_str()), 0);
       },
       "alice",
       {{"photos", "statusMissing+remount"},
        {"nodata", "statusMissing+remount"},
        {"calendar", "sharedByOther"}},
       "有 2 个共享未挂载"},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    auto page = Index(step.uid);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    for (const auto& [deployid, status] : step.statuses) {
      EXPECT_EQ(Status(page->body, deployid), status) << deployid;
    }
    EXPECT_EQ(Notice(page->body), step.notice);
    // Nobody's page names the other user.
    EXPECT_EQ(page->body.find(step.uid == "alice" ? "bob" : "alice"), std::string::npos);
  }
  // The page only looks: the one remount is the only request acted on, and
  // nothing was mounted but it and the two shares restored at start.
  EXPECT_EQ(Count(Log(), "AUDIT:"), 1u);
  EXPECT_EQ(Count(Log(), "SYSTEM:"), 3u) << Log();
}

// A deploy ID or user ID with a control character cannot write a log line
// of its own, neither in the audit line nor through the error text.
TEST_F(WebTest, RequestValuesCannotForgeLogLines) {
  Start();
  const std::string forged = "AUDIT: User [root] requested MOUNT for DeployID [photos]";
  // Listed for alice, so the request gets as far as the mount manager, whose
  // error quotes the deploy ID in the source path.
  auto res = Post("/mount", "deployid=x%0A" + FormEncode(forged), "alice");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A user ID with a tab (which the catalogue's call then refuses to carry).
  auto other = Post("/mount", "deployid=photos%0D%0A" + FormEncode(forged), "alice\tb");
  ASSERT_TRUE(other);
  std::string log = Log();
  EXPECT_NE(log.find("AUDIT: User [alice] requested MOUNT for DeployID [x\\n" + forged + "]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to mount x\\n" + forged + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("AUDIT: User [alice\\tb] requested MOUNT for DeployID [photos\\r\\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find("\t"), std::string::npos) << log;
  EXPECT_EQ(log.find("\r"), std::string::npos) << log;
}

// A form on another site that a signed-in user visits must not share or
// unshare that user's applications, nor change a share's mode. httplib names the host it reaches,
// "127.0.0.1:8080".
TEST_F(WebTest, SharesAndUnsharesFromAnotherSiteAreRefused) {
  Start();
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool allowed;
  } cases[] = {
      {"no browser headers (curl, scripts)", {}, true},
      {"Sec-Fetch-Site: same-origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"Sec-Fetch-Site: none", {{"Sec-Fetch-Site", "none"}}, true},
      {"Sec-Fetch-Site: cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"Sec-Fetch-Site: same-site (a sibling application)",
       {{"Sec-Fetch-Site", "same-site"}},
       false},
      {"Sec-Fetch-Site decides over Origin",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       true},
      {"Origin matching the host", {{"Origin", "http://127.0.0.1:8080"}}, true},
      {"Origin of another host", {{"Origin", "http://evil.example"}}, false},
      {"Origin of another port", {{"Origin", "http://127.0.0.1:9090"}}, false},
      {"Origin null", {{"Origin", "null"}}, false},
      {"Origin matching the forwarded host",
       {{"Origin", "https://box.home.example"}, {"X-Forwarded-Host", "box.home.example"}},
       true},
      {"Origin of another host behind the ingress",
       {{"Origin", "https://evil.example"}, {"X-Forwarded-Host", "box.home.example"}},
       false},
      {"Origin of the box but no forwarded host", {{"Origin", "https://box.home.example"}}, false},
  };
  long refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.headers;
    headers.emplace("X-HC-User-ID", "alice");
    const long refusals = Refusals(Log());
    auto share = client_.Post("/mount", headers, "deployid=calendar", formType);
    ASSERT_TRUE(share);
    if (c.allowed) {
      ExpectRedirectHome(share);
      EXPECT_EQ(MountCount(TargetPath("alice", "calendar")), 1);
      ExpectRedirectHome(client_.Post("/unmount", headers, "deployid=calendar", formType));
      EXPECT_EQ(MountCount(TargetPath("alice", "calendar")), 0);
      EXPECT_EQ(Refusals(Log()), refusals);
      continue;
    }
    EXPECT_EQ(share->status, 403);
    EXPECT_NE(share->body.find("已拒绝"), std::string::npos) << share->body;
    EXPECT_EQ(MountCount(TargetPath("alice", "calendar")), 0);
    EXPECT_FALSE(fs::exists(TargetPath("alice", "calendar")));
    // An unshare of a real share is refused alike.
    ExpectRedirectHome(Post("/mount", "deployid=photos"));
    auto unshare = client_.Post("/unmount", headers, "deployid=photos", formType);
    ASSERT_TRUE(unshare);
    EXPECT_EQ(unshare->status, 403);
    // And so is a change of its mode.
    auto readonly = client_.Post("/readonly", headers, "deployid=photos&readonly=1", formType);
    ASSERT_TRUE(readonly);
    EXPECT_EQ(readonly->status, 403);
    EXPECT_FALSE(fs::exists(modesFile));
    EXPECT_EQ(MountCount(TargetPath("alice", "photos")), 1);
    EXPECT_NE(StateFile().find("\"photos\": \"alice\""), std::string::npos);
    ExpectRedirectHome(Post("/unmount", "deployid=photos"));
    refused += 3;
  }
  // A refusal that repeats the last one within a second is left out of the
  // log and counted; a refusal after a quiet second is written, and the
  // count of those left out before it on a line of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto last =
      client_.Post("/mount", {{"Sec-Fetch-Site", "cross-site"}}, "deployid=calendar", formType);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 403);
  EXPECT_EQ(Refusals(Log()), refused + 1) << Log();
}

TEST_F(WebTest, PagesMayBeFramedOnlyByTheServiceAndThePlatform) {
  Start();
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    std::string policy;
  } cases[] = {
      {"list page",
       "/",
       {{"Host", "box.home.example:8443"}},
       "frame-ancestors 'self' home.example:8443"},
      {"help page", "/help", {{"Host", "box.home.example"}}, "frame-ancestors 'self' home.example"},
      {"two labels stay", "/", {{"Host", "home.example"}}, "frame-ancestors 'self' home.example"},
      {"forwarded host first",
       "/",
       {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "app.box.example"}},
       "frame-ancestors 'self' box.example"},
      {"a host that would change the policy",
       "/",
       {{"Host", "a.b;script-src *"}},
       "frame-ancestors 'self'"},
      {"an address stays whole",
       "/",
       {{"Host", "192.168.1.10:8080"}},
       "frame-ancestors 'self' 192.168.1.10:8080"},
      // Source expressions that are no host: each would let other sites
      // frame the page.
      {"a scheme", "/", {{"X-Forwarded-Host", "https:"}}, "frame-ancestors 'self'"},
      {"another scheme", "/help", {{"X-Forwarded-Host", "http:"}}, "frame-ancestors 'self'"},
      {"a wildcard", "/help", {{"X-Forwarded-Host", "*"}}, "frame-ancestors 'self'"},
      {"two sources", "/", {{"X-Forwarded-Host", "a b"}}, "frame-ancestors 'self'"},
      {"a path", "/", {{"X-Forwarded-Host", "evil.example/x"}}, "frame-ancestors 'self'"},
      {"an empty port", "/", {{"Host", "box.example:"}}, "frame-ancestors 'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_.Get(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.policy);
    // The policy follows these headers, so no cache may answer one host
    // with another's page.
    EXPECT_EQ(res->get_header_value("Vary"), "Host, X-Forwarded-Host");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res->has_header("X-Frame-Options"));
    // The list page is per user and never cached; the help page may be.
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.path == "/" ? "no-store" : "");
  }
}

}  // namespace
}  // namespace korvadel_test
