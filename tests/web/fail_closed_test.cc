// The real service under faults, each row in a sandbox of its own: whatever
// happens (a full disk, a kill at the wrong moment, a file held open in the
// file manager, a hung gateway), neither the list page nor the share state
// ever promises more than the file manager allows. Shares are looked at
// from the file manager's mount namespace, records from the files a restart
// reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// "slow" is a user whose listing the gateway answers only after a minute,
// longer than the service's gateway deadline.
constexpr char kFixture[] = R"json({"default": [
  {"appid": "org.photos.album", "deploy_id": "photos", "title": "相册"},
  {"appid": "cloud.nimbrel.calendar", "deploy_id": "calendar", "title": "日历"},
  {"appid": "cloud.nimbrel.korvadel", "deploy_id": "korvadel", "title": "Korvadel"},
  {"appid": "cloud.nimbrel.whole", "deploy_id": "whole", "title": "Whole"}
], "faults": {"slow": {"delay_ms": 60000}}})json";

// What the file manager can do in the share at `target`: "rw" when it can
// create a file there, "ro" when that fails with EROFS; "" when nothing is
// mounted there.
std::string FileManagerAccess(const std::string& target) {
  if (FileManagerView().MountCount(target) == 0) return "";
  const std::string probe = FileManagerView().Path(target + "/.probe");
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    unlink(probe.c_str());
    return "rw";
  }
  return errno == EROFS ? "ro" : strerror(errno);
}

// The card of `deployid` on a list page, from its <li> to its </li>.
std::string Card(const std::string& page, const std::string& deployid) {
  size_t at = page.find("name=\"deployid\" value=\"" + deployid + "\"");
  if (at == std::string::npos) return "";
  size_t begin = page.rfind("<li", at);
  return page.substr(begin, page.find("</li>", at) - begin);
}

void Bind(const std::string& from, const std::string& onto) {
  fs::create_directories(onto);
  ASSERT_EQ(mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
      << from << " -> " << onto << ": " << strerror(errno);
}

// /tovapp/var as a small disk of its own, so that a test can fill it.
void SmallVar() {
  fs::create_directories(dataDir);
  ASSERT_EQ(mount("tmpfs", dataDir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  // The log file is there before the disk fills, as on a disk that filled
  // while the service ran.
  WriteFile(logFile, "");
}

void FillVar() {
  int fd = open((dataDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

void FreeVar() { fs::remove(dataDir + "/filler"); }

class FailClosedTest;

// One fault. `run` injects it, acting as the users and the platform do, and
// checks the answers on the way; then the end is checked from where the
// user looks.
struct FaultRow {
  const char* name;
  std::function<void(FailClosedTest&)> run;
  // Every application's data the file manager sees below the homes at the
  // end: target path -> "rw" or "ro".
  std::map<std::string, std::string> fileManager;
  // What alice's card of the application `card` says at the end ("" for
  // no check; the row's service may have stopped).
  std::string card;
  std::string cardSays;
  // The files a restart reads; nullopt for a file that is not there.
  std::optional<std::string> state, modes;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FailClosedTest : public ServiceTest, public testing::WithParamInterface<FaultRow> {
 public:
  FailClosedTest() : ServiceTest(kFixture) {}

  void SetUp() override {
    for (const char* id : {"photos", "calendar", "korvadel", "whole"}) {
      WriteFile(appDataRoot + "/" + id + "/data.txt", id);
    }
  }

  using ServiceTest::Log;
  using ServiceTest::Start;
  ServiceSandbox& sandbox() { return sandbox_; }

  // Kills the service outright: its own namespace goes, the copies of its
  // mounts in the homes stay where the file manager sees them.
  void Kill() {
    sandbox_.service().Signal(SIGKILL);
    EXPECT_EQ(sandbox_.service().Wait(), 128 + SIGKILL);
  }
};

// A failure page: the list page with `banner` at the start of its banner.
void ExpectFailure(const httplib::Result& res, const std::string& banner) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Count(res->body, "<div class=\"error-banner\">" + banner), 1u) << res->body;
}

const char kSaidMounted[] = "data-i18n=\"statusMounted\">已挂载<";
const char kSaidReadOnly[] = "data-i18n=\"statusMountedReadOnly\">已挂载（只读）<";
const char kNotSaved[] = "更改无法保存，因此未作任何更改（";

const FaultRow kRows[] = {
    {"TheServicesOwnFolderListedAsAnApplications",
     [](FailClosedTest& t) {
       fs::create_directories(dataDir);
       Bind(dataDir, appDataRoot + "/korvadel");
       Bind(platformRoot, appDataRoot + "/whole");
       // Also from a record: a restore checks the same.
       WriteFile(stateFile, "{\"whole\": \"bob\"}");
       t.Start();
       EXPECT_NE(
           t.Log().find("Failed to restore mount for whole (uid: bob): source path " + appDataRoot +
                        "/whole is /tovapp, which holds the service data "
                        "folder /tovapp/var; it is never shared"),
           std::string::npos)
           << t.Log();
       ExpectFailure(t.Post("/mount", "deployid=korvadel"),
                     "挂载失败: source path " + appDataRoot +
                         "/korvadel is the service data folder /tovapp/var; it is never shared");
       ExpectFailure(t.Post("/mount", "deployid=whole", "carol"),
                     "挂载失败: 该应用已被其他用户共享");
       ExpectRedirectHome(t.Post("/unmount", "deployid=whole", "bob"));
       ExpectFailure(t.Post("/mount", "deployid=whole", "carol"),
                     "挂载失败: source path " + appDataRoot + "/whole is /tovapp, which holds");
       EXPECT_FALSE(fs::exists(TargetPath("alice", "korvadel"))) << t.Log();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
     },
     {{TargetPath("alice", "photos"), "rw"}},
     "korvadel",
     "value=\"korvadel\"",
     "{\n  \"photos\": \"alice\"\n}",
     std::nullopt},

    {"ReadOnlyAskedOnAFullDiskThenAKill",
     [](FailClosedTest& t) {
       SmallVar();
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       FillVar();
       ExpectFailure(t.Post("/readonly", "deployid=photos&readonly=1"),
                     std::string("设置只读失败: ") + kNotSaved);
       // The page tells what the file manager can do, and offers the
       // change again; nothing says that a save lags.
       const std::string page = t.Page();
       EXPECT_NE(Card(page, "photos").find(kSaidMounted), std::string::npos) << page;
       EXPECT_NE(Card(page, "photos").find("makeReadOnlyBtn"), std::string::npos);
       EXPECT_EQ(page.find("saveFailedNotice"), std::string::npos);
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "rw");
       t.Kill();
       t.Start();
     },
     {{TargetPath("alice", "photos"), "rw"}},
     "photos",
     kSaidMounted,
     "{\n  \"photos\": \"alice\"\n}",
     std::nullopt},

    {"UnshareAskedOnAFullDiskThenAKill",
     [](FailClosedTest& t) {
       SmallVar();
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       FillVar();
       ExpectFailure(t.Post("/unmount", "deployid=photos"),
                     std::string("取消挂载失败: ") + kNotSaved);
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "rw");
       t.Kill();
       t.Start();
     },
     {{TargetPath("alice", "photos"), "rw"}},
     "photos",
     kSaidMounted,
     "{\n  \"photos\": \"alice\"\n}",
     std::nullopt},

    {"ABrokenModesFileOnAFullDiskThenAKill",
     [](FailClosedTest& t) {
       SmallVar();
       WriteFile(stateFile, "{\"photos\": \"alice\"}");
       WriteFile(modesFile, "{broken");
       FillVar();
       t.Start();
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "ro");
       // The all-read-only file could not be written, so the broken one
       // stays in place for the next start to find.
       EXPECT_EQ(ReadFile(modesFile), "{broken");
       t.Kill();
       FreeVar();
       t.Start();
       // A copy of the broken file is kept aside.
       int copies = 0;
       for (const auto& entry : fs::directory_iterator(dataDir)) {
         if (entry.path().string().rfind(modesFile + ".broken-", 0) == 0) {
           ++copies;
           EXPECT_EQ(ReadFile(entry.path()), "{broken");
         }
       }
       EXPECT_GE(copies, 1);
       EXPECT_NE(t.Page().find("modesLostNotice"), std::string::npos);
     },
     {{TargetPath("alice", "photos"), "ro"}},
     "photos",
     kSaidReadOnly,
     "{\"photos\": \"alice\"}",
     "{\n  \"photos\": \"ro\"\n}"},

    {"AWritableCopyHeldOpenWhileTheRecordSaysReadOnly",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       // A kill between a swap to writable and its save leaves a writable
       // copy behind a read-only record; the file manager has a file of it
       // open.
       const std::string held = FileManagerView().Path(TargetPath("alice", "photos") + "/data.txt");
       int fd = open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       ASSERT_GE(fd, 0) << strerror(errno);
       // And a program's folder in it, as a shell's working folder is.
       const std::string folder = FileManagerView().Path(TargetPath("alice", "photos"));
       int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       ASSERT_GE(dir, 0) << strerror(errno);
       t.Kill();
       WriteFile(modesFile, "{\"photos\": \"ro\"}");
       t.Start();
       EXPECT_NE(t.Log().find("is in use; its writable mount is detached"), std::string::npos)
           << t.Log();
       EXPECT_NE(t.Log().find("Files and folders opened in " + TargetPath("alice", "photos") +
                              " before it was detached may still be written until they are "
                              "closed"),
                 std::string::npos)
           << t.Log();
       // What was open stays as it was opened, and the held folder still
       // takes new files; every new open is read-only. The card says so.
       EXPECT_EQ(write(fd, "x", 1), 1);
       int made = openat(dir, "made-after.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
       EXPECT_GE(made, 0) << strerror(errno);
       if (made >= 0) close(made);
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "ro");
       const char notice[] =
           "data-i18n=\"detachedCopyNotice\">更改前已打开的文件和文件夹在关闭之前仍可能被写入<";
       std::string card = Card(t.Page(), "photos");
       EXPECT_NE(card.find(kSaidReadOnly), std::string::npos) << card;
       EXPECT_NE(card.find(notice), std::string::npos) << card;
       EXPECT_NE(t.Page().find("detachedCopyNotice: \"Files and folders opened before the change "
                               "may still be written until they are closed\""),
                 std::string::npos);
       // The notice stays until the share is changed again.
       close(fd);
       close(dir);
       EXPECT_NE(Card(t.Page(), "photos").find(notice), std::string::npos);
       ExpectRedirectHome(t.Post("/readonly", "deployid=photos&readonly=0"));
       ExpectRedirectHome(t.Post("/readonly", "deployid=photos&readonly=1"));
       EXPECT_EQ(Card(t.Page(), "photos").find(notice), std::string::npos);
     },
     {{TargetPath("alice", "photos"), "ro"}},
     "photos",
     kSaidReadOnly,
     "{\n  \"photos\": \"alice\"\n}",
     "{\n  \"photos\": \"ro\"\n}"},

    {"AWritableCopyAppearsWhileTheRecordSaysReadOnly",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       ExpectRedirectHome(t.Post("/readonly", "deployid=photos&readonly=1"));
       ASSERT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "ro");
       // Swapped for a writable copy behind the service's back: the card
       // says what the mount allows, and offers what mends it.
       ASSERT_EQ(umount(TargetPath("alice", "photos").c_str()), 0) << strerror(errno);
       Bind(appDataRoot + "/photos", TargetPath("alice", "photos"));
       ASSERT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "rw");
       std::string card = Card(t.Page(), "photos");
       EXPECT_NE(
           card.find("data-i18n=\"statusWritableAgainstRecord\">已挂载（可写，但已要求只读）<"),
           std::string::npos)
           << card;
       EXPECT_NE(card.find("makeReadOnlyBtn"), std::string::npos) << card;
       EXPECT_NE(t.Page().find("statusWritableAgainstRecord: \"Mounted (writable, though "
                               "read-only was asked)\""),
                 std::string::npos);
       ExpectRedirectHome(t.Post("/readonly", "deployid=photos&readonly=1"));
     },
     {{TargetPath("alice", "photos"), "ro"}},
     "photos",
     kSaidReadOnly,
     "{\n  \"photos\": \"alice\"\n}",
     "{\n  \"photos\": \"ro\"\n}"},

    {"AMountWithoutARecordThenAStartAndAnotherUsersShare",
     [](FailClosedTest& t) {
       // A kill between a mount and its save.
       Bind(appDataRoot + "/photos", TargetPath("alice", "photos"));
       ASSERT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "rw");
       t.Start();
       EXPECT_NE(t.Log().find("Undid the mount of photos at " + TargetPath("alice", "photos") +
                              ": no share of it is recorded for alice"),
                 std::string::npos)
           << t.Log();
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "");
       EXPECT_FALSE(fs::exists(TargetPath("alice", "photos")));
       ExpectRedirectHome(t.Post("/mount", "deployid=photos", "bob"));
     },
     {{TargetPath("bob", "photos"), "rw"}},
     "photos",
     "data-i18n=\"sharedByOther\"",
     "{\n  \"photos\": \"bob\"\n}",
     std::nullopt},

    {"NoSourceRoot",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       fs::rename(appDataRoot, appDataRoot + ".gone");
       ExpectFailure(t.Post("/readonly", "deployid=photos&readonly=1"),
                     "设置只读失败: source root " + appDataRoot + " does not exist");
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "rw");
       EXPECT_NE(Card(t.Page(), "photos").find(kSaidMounted), std::string::npos);
       // The unshare finds the mount where the service made it.
       ExpectRedirectHome(t.Post("/unmount", "deployid=photos"));
       EXPECT_FALSE(fs::exists(TargetPath("alice", "photos")));
     },
     {},
     "",
     "",
     "{}",
     "{}"},

    {"AHungGatewayDuringAShareThenAStop",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       ExpectRedirectHome(t.Post("/readonly", "deployid=photos&readonly=1"));
       // A share whose listing check the gateway never answers in time.
       std::thread hung([] {
         httplib::Client client("127.0.0.1", 8080);
         client.Post("/mount", {{"X-HC-User-ID", "slow"}}, "deployid=calendar", formType);
       });
       ASSERT_TRUE(t.sandbox().gateway()->WaitForStdout("user=[slow]"));
       t.sandbox().service().Signal(SIGTERM);
       // Well within the gateway's deadline of 30 s, which the stop would
       // otherwise wait out.
       EXPECT_EQ(t.sandbox().service().Wait(20s), 0) << t.Log();
       hung.join();
       EXPECT_NE(t.Log().find("Unmounted photos"), std::string::npos) << t.Log();
     },
     {},
     "",
     "",
     "{\n  \"photos\": \"alice\"\n}",
     "{\n  \"photos\": \"ro\"\n}"},
};

TEST_P(FailClosedTest, NothingIsMoreOpenThanThePageAndTheRecordSay) {
  const FaultRow& row = GetParam();
  row.run(*this);
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> seen;
  for (const std::string& point : FileManagerView().DataMountsUnder(homesRoot + "/")) {
    seen[point] = FileManagerAccess(point);
  }
  EXPECT_EQ(seen, row.fileManager);
  if (!row.card.empty()) {
    const std::string card = Card(Page(), row.card);
    EXPECT_NE(card.find(row.cardSays), std::string::npos) << card;
  }
  EXPECT_EQ(fs::exists(stateFile) ? std::optional(ReadFile(stateFile)) : std::nullopt, row.state);
  EXPECT_EQ(fs::exists(modesFile) ? std::optional(ReadFile(modesFile)) : std::nullopt, row.modes);

  // A clean stop leaves nothing of the service mounted where the file
  // manager looks.
  if (sandbox_.service().Running()) {
    EXPECT_EQ(sandbox_.StopService(), 0);
  }
  EXPECT_EQ(FileManagerView().DataMountsUnder(homesRoot + "/"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, FailClosedTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

// A stop at several moments of a start that restores 40 recorded shares,
// while a client posts a share as soon as the port answers: a stop that
// comes before serving ends the start, so the server never starts after it
// and no share gets through; nothing of the service stays mounted where the
// file manager looks, and the records are the ones the start read.
TEST(FailClosedStop, AStopDuringTheRestoreEndsTheStart) {
  constexpr int kShares = 40;
  std::string listing = R"json({"default": [{"appid": "x", "deploy_id": "extra"})json";
  std::string state = "{\n";
  for (int i = 0; i < kShares; ++i) {
    const std::string id = "app" + std::to_string(10 + i);
    WriteFile(appDataRoot + "/" + id + "/data.txt", id);
    listing += R"(, {"appid": "x", "deploy_id": ")" + id + "\"}";
    state +=
        "  \"" + id + "\": \"" + (i % 2 ? "ann" : "ben") + "\"" + (i + 1 < kShares ? ",\n" : "\n}");
  }
  listing += "]}";
  WriteFile(appDataRoot + "/extra/data.txt", "extra");
  WriteFile(stateFile, state);
  // Mounting slowly, so that the stop finds the restore under way.
  WriteScript("/tovapp/dev/slow-bin/mount", "#!/bin/sh\nsleep 0.05\nexec /bin/mount \"$@\"\n");
  ServiceSandbox sandbox(listing);
  ASSERT_TRUE(sandbox.StartGateway().ok());

  // How many shares are restored before the stop comes.
  for (int moment : {0, 1, 10, 20}) {
    SCOPED_TRACE("stop after " + std::to_string(moment) + " restored");
    auto service =
        ChildProcess::StartKorvadel({"PATH=/tovapp/dev/slow-bin:" + std::string(getenv("PATH"))});
    ASSERT_TRUE(service.ok());
    std::atomic<bool> over{false};
    std::atomic<int> answer{0};
    std::thread client([&] {
      httplib::Client http("127.0.0.1", 8080);
      http.set_follow_location(false);
      while (!over && answer != 302) {
        auto res = http.Post("/mount", {{"X-HC-User-ID", "zed"}}, "deployid=extra", formType);
        if (res) answer = res->status;
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto restored = [&] {
      return static_cast<int>(Count((*service)->Stdout(), "Restored "));
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (
        ((*service)->Stdout().find("lie on mount") == std::string::npos || restored() < moment) &&
        std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    (*service)->Signal(SIGTERM);
    EXPECT_EQ((*service)->Wait(30s), 0);
    over = true;
    client.join();

    const std::string log = (*service)->Stdout();
    const size_t stopped = log.find("Received termination signal");
    ASSERT_NE(stopped, std::string::npos) << log;
    // The stop met the restore, which then ended after the share it was
    // mounting.
    EXPECT_EQ(log.find("Server starting", 0), std::string::npos) << log;
    EXPECT_NE(log.find("Restore stopped by the stop signal"), std::string::npos) << log;
    EXPECT_NE(answer, 302);
    EXPECT_EQ(FileManagerView().DataMountsUnder(homesRoot + "/"), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(stateFile), state);
  }
}

}  // namespace
}  // namespace korvadel_test
