// The share state's files under faults, against the real service with real
// bind mounts: a file that cannot be read is never written over and the
// share actions refuse until a restart reads it; a broken modes file brings
// every share back read-only and says so; a save that fails on a full disk
// shows on the list page until a later one succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/support/page_text.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/service_test.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

constexpr char kFixture[] = R"json({"default": [
  {"appid": "org.photos.album", "deploy_id": "photos", "title": "相册"},
  {"appid": "cloud.nimbrel.calendar", "deploy_id": "calendar", "title": "日历"}
]})json";

bool Mounted(const std::string& path) {
  return Count(ReadFile("/proc/mounts"), " " + path + " ") > 0;
}

// The errno of creating a file in `dir`, or 0 when that works.
int CreateError(const std::string& dir) {
  const std::string path = dir + "/probe";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno;
  close(fd);
  unlink(path.c_str());
  return 0;
}

// Every entry under /tovapp/var but the log and the staging folder.
std::map<std::string, std::string> VarSnapshot() {
  return TreeSnapshot(dataDir, {logDir, stagingDir});
}

class StateFaultTest : public ServiceTest {
 protected:
  StateFaultTest() : ServiceTest(kFixture) {}

  void SetUp() override {
    for (const char* id : {"photos", "calendar"}) {
      WriteFile(appDataRoot + "/" + id + "/data.txt", id);
    }
  }
};

// The failure page of a share action refused because the files cannot be
// saved: the list page with the reason in its banner.
void ExpectRefused(const httplib::Result& res, const std::string& prefix) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Count(res->body, "<div class=\"error-banner\">" + prefix +
                                 "共享记录文件无法读取，为免覆盖其中的记录，"
                                 "服务重启并读取成功之前不能更改共享（"),
            1u)
      << res->body;
  EXPECT_NE(res->body.find("no change is saved until a restart reads it"), std::string::npos);
}

TEST_F(StateFaultTest, AFileThatCannotBeReadIsNeverWrittenOverAndChangesAreRefused) {
  struct Case {
    const char* name;
    PathMaker makeState, makeModes;
    std::string warning;  // the start-up warning names the file and the cause
    bool photosMounted;   // the shares that could be read are mounted
  } cases[] = {
      {"a folder in the state file's place", FolderAt, TextAt(R"({"photos": "ro"})"),
       "read " + stateFile + ": Is a directory", false},
      {"a state file that cannot be opened", LinkLoopAt, TextAt(R"({"photos": "ro"})"),
       "open " + stateFile + ": Too many levels of symbolic links", false},
      {"a folder in the modes file's place", TextAt(R"({"photos": "alice"})"), FolderAt,
       "read " + modesFile + ": Is a directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stateFile);
    fs::remove_all(modesFile);
    c.makeState(stateFile);
    c.makeModes(modesFile);
    const auto before = VarSnapshot();
    Start();
    EXPECT_NE(Log().find("Warning: Failed to initialize storage: " + c.warning), std::string::npos)
        << Log();
    EXPECT_EQ(Mounted(TargetPath("alice", "photos")), c.photosMounted);
    // A share of the modes file's case is read-only, since its mode is unknown.
    if (c.photosMounted) {
      EXPECT_EQ(CreateError(TargetPath("alice", "photos")), EROFS);
    }

    // The list page works; every change is refused before it is made.
    EXPECT_NE(Section(Page(), "available-section").find("value=\"calendar\""), std::string::npos);
    ExpectRefused(Post("/mount", "deployid=calendar"), "挂载失败: ");
    EXPECT_FALSE(fs::exists(TargetPath("alice", "calendar")));
    ExpectRefused(Post("/unmount", "deployid=photos"), "取消挂载失败: ");
    ExpectRefused(Post("/readonly", "deployid=photos&readonly=0"), "设置可写失败: ");
    EXPECT_EQ(Mounted(TargetPath("alice", "photos")), c.photosMounted);
    EXPECT_NE(Log().find("Failed to mount calendar: "), std::string::npos);

    ASSERT_EQ(sandbox_.StopService(), 0);
    EXPECT_FALSE(Mounted(TargetPath("alice", "photos")));
    EXPECT_EQ(VarSnapshot(), before);
  }
}

// A modes file that cannot be decoded is kept aside and every share comes
// back read-only (which were is unknown); their owners are told, each share
// can be made writable again, and other changes are saved as usual.
TEST_F(StateFaultTest, ABrokenModesFileBringsEveryShareBackReadOnly) {
  WriteFile(stateFile, R"({"photos": "alice", "calendar": "bob"})");
  WriteFile(modesFile, "{\"photos\": \"ro\", garbage");
  Start();
  for (const char* uid : {"alice", "bob"}) {
    const std::string deployid = uid == std::string("alice") ? "photos" : "calendar";
    ASSERT_TRUE(Mounted(TargetPath(uid, deployid))) << Log();
    EXPECT_EQ(CreateError(TargetPath(uid, deployid)), EROFS) << uid;
  }
  std::string kept;
  for (const auto& entry : fs::directory_iterator(dataDir)) {
    if (entry.path().string().rfind(modesFile + ".broken-", 0) == 0) kept = entry.path();
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(ReadFile(kept), "{\"photos\": \"ro\", garbage");

  const std::string notice =
      "<span data-i18n=\"modesLostNotice\">共享的读写设置已丢失，因此这些共享现为只读；"
      "每个都可重新设为可写</span>";
  EXPECT_EQ(Count(Page("alice"), notice), 1u);
  EXPECT_EQ(Count(Page("bob"), notice), 1u);
  EXPECT_EQ(Count(Page("carol"), notice), 0u);
  EXPECT_EQ(Count(Page("alice"), "saveFailedNotice"), 0u);

  // Shared again, nothing changes and nothing is written.
  const auto before = fs::last_write_time(stateFile);
  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  EXPECT_EQ(fs::last_write_time(stateFile), before);
  EXPECT_EQ(CreateError(TargetPath("alice", "photos")), EROFS);

  ExpectRedirectHome(Post("/readonly", "deployid=photos&readonly=0"));
  EXPECT_EQ(CreateError(TargetPath("alice", "photos")), 0);
  EXPECT_EQ(Count(Page("alice"), notice), 0u);
  EXPECT_EQ(Count(Page("bob"), notice), 1u);
  EXPECT_EQ(ReadFile(modesFile), "{\n  \"calendar\": \"ro\"\n}");
  EXPECT_EQ(ReadFile(kept), "{\"photos\": \"ro\", garbage");
  ASSERT_EQ(sandbox_.StopService(), 0);
}

// A full disk: the share is made and shown, the page says that it was not
// saved, and once there is room the next change saves it and the notice
// goes.
TEST_F(StateFaultTest, AFailedSaveShowsOnTheListPageUntilASaveSucceeds) {
  fs::create_directories(dataDir);
  ASSERT_EQ(mount("tmpfs", dataDir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  Start();
  const std::string notice =
      "<span data-i18n=\"saveFailedNotice\">更改未能保存，服务重启后将会丢失</span>";
  ExpectRedirectHome(Post("/mount", "deployid=photos"));
  EXPECT_EQ(Count(Page(), notice), 0u);

  const std::string filler = dataDir + "/filler";
  {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  ExpectRedirectHome(Post("/mount", "deployid=calendar"));
  EXPECT_TRUE(Mounted(TargetPath("alice", "calendar")));
  EXPECT_NE(Log().find("Failed to update state for calendar: "), std::string::npos) << Log();
  std::string page = Page();
  EXPECT_EQ(Count(page, notice), 1u) << page;
  EXPECT_EQ(Count(Page("bob"), notice), 1u);
  EXPECT_NE(Section(page, "shared-section").find("value=\"calendar\""), std::string::npos);
  EXPECT_EQ(ReadFile(stateFile).find("calendar"), std::string::npos);

  // Shared again while the files lag, it is saved again.
  fs::remove(filler);
  ExpectRedirectHome(Post("/mount", "deployid=calendar"));
  EXPECT_EQ(Count(Page(), notice), 0u);
  EXPECT_EQ(ReadFile(stateFile), "{\n  \"calendar\": \"alice\",\n  \"photos\": \"alice\"\n}");
  ASSERT_EQ(sandbox_.StopService(), 0);
}

}  // namespace
}  // namespace korvadel_test
