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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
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

// "<major>:<minor>" of the file system that holds `path`.
std::string DeviceOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return strerror(errno);
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

void Bind(const std::string& from, const std::string& onto) {
  fs::create_directories(onto);
  ASSERT_EQ(mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
      << from << " -> " << onto << ": " << strerror(errno);
}

// /tovapp/var as a small disk of its own, so that a test can fill it; room
// for the reserves and a little more.
void SmallVar() {
  fs::create_directories(dataDir);
  ASSERT_EQ(mount("tmpfs", dataDir.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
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

// The copies of `file` kept aside as broken.
std::set<std::string> KeptCopies(const std::string& file) {
  std::set<std::string> copies;
  for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) {
    if (entry.path().string().rfind(file + ".broken-", 0) == 0) copies.insert(entry.path());
  }
  return copies;
}

// What the disk keeps for `path` beyond its end: a reserve's room.
long long HeldBeyondEnd(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_blocks) * 512 - st.st_size;
}

// Each share file's reserve, as the README gives it.
constexpr long long kReserveBytes = 1 << 20;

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

  // A post as alice whose body is sent as `type`.
  httplib::Result PostAs(const std::string& path, const std::string& body,
                         const std::string& type) {
    return client_.Post(path, {{"X-HC-User-ID", "alice"}}, body, type.c_str());
  }

  // Kills the service outright: its own namespace goes, the copies of its
  // mounts in the homes stay where the file manager sees them.
  void Kill() {
    sandbox_.service().Signal(SIGKILL);
    EXPECT_EQ(sandbox_.service().Wait(), 128 + SIGKILL);
  }
};

// A change that took access away on the full disk was saved into the
// reserve of `file`, and both the page and the log say so.
void ExpectReserveUsed(FailClosedTest& t, const std::string& file) {
  const std::string page = t.Page();
  EXPECT_EQ(Count(page,
                  "<span data-i18n=\"reserveUsedNotice\">磁盘已满：取消共享或设为只读的更改已用"
                  "预留空间保存；请释放 /tovapp/var 的空间</span>"),
            1u)
      << page;
  EXPECT_EQ(Count(page,
                  "reserveUsedNotice: \"The disk is full: a change that took access away "
                  "was saved in the space kept for it; free some space under /tovapp/var\""),
            1u);
  EXPECT_EQ(page.find("saveFailedNotice"), std::string::npos);
  EXPECT_NE(t.Log().find("Saved " + file + " from its reserve, the disk being full: write " + file +
                         ".tmp: No space left on device"),
            std::string::npos)
      << t.Log();
}

// After a restart with room on the disk, both reserves are whole again.
void ExpectReservesWhole() {
  EXPECT_GE(HeldBeyondEnd(stateFile + ".reserve"), kReserveBytes);
  EXPECT_GE(HeldBeyondEnd(modesFile + ".reserve"), kReserveBytes);
}

// A failure page: the list page with `banner` at the start of its banner.
void ExpectFailure(const httplib::Result& res, const std::string& banner) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Count(res->body, "<div class=\"error-banner\">" + banner), 1u) << res->body;
}

const char kSaidMounted[] = "data-i18n=\"statusMounted\">已挂载<";
const char kSaidReadOnly[] = "data-i18n=\"statusMountedReadOnly\">已挂载（只读）<";
const char kOffersAShare[] = "data-i18n=\"mountBtn\">共享数据<";

// A state file within a few bytes of the 1 MiB the README gives as the
// bound of each share file, in the layout a save writes: records of
// applications long gone, of the longest IDs, so that they are few.
std::string NearlyFullState() {
  constexpr size_t kBound = 1 << 20;
  const auto record = [](int i, size_t idBytes, size_t uidBytes) {
    std::string id = std::to_string(100000 + i);
    id.resize(idBytes, 'x');
    return "  \"" + id + "\": \"" + std::string(uidBytes, 'u') + "\"";
  };
  // 8 bytes of a record are not its IDs; ",\n" or "\n}" follows it.
  for (size_t size = kBound - 10; size > kBound - 20; --size) {
    std::string text = "{\n";
    int i = 0;
    while (size - text.size() > 2 * (8 + 255 + 255 + 2)) text += record(i++, 255, 255) + ",\n";
    text += record(i++, 255, 255) + ",\n";
    const size_t last = size - text.size() - 2 - 8;  // the last record's IDs
    if (last < 2 || last > 510) continue;
    text += record(i, std::min<size_t>(255, last - 1), last - std::min<size_t>(255, last - 1));
    return text + "\n}";
  }
  return "";
}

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
     kOffersAShare,
     "{\n  \"photos\": \"alice\"\n}",
     std::nullopt},

    {"FoldersWithinTheServicesFolderListedAsApplications",
     [](FailClosedTest& t) {
       // The service's folder is itself bound from /tovapp/store/var. Its
       // log folder, its staging folder and a folder that holds it are bound
       // where the platform keeps three applications' data: under those
       // names they have nothing in common with /tovapp/var, and the last
       // is none of the folders above /tovapp/var.
       fs::create_directories(platformRoot + "/store/var");
       Bind(platformRoot + "/store/var", dataDir);
       fs::create_directories(stagingDir);
       WriteFile(logFile, "an earlier line\n");
       Bind(logDir, appDataRoot + "/whole");
       Bind(stagingDir, appDataRoot + "/calendar");
       Bind(platformRoot + "/store", appDataRoot + "/korvadel");
       WriteFile(stateFile, "{\"calendar\": \"bob\"}");
       t.Start();
       const std::string device = " on device " + DeviceOf(dataDir);
       const std::string within =
           ", which lies within the service data folder /tovapp/var; it is never shared";
       EXPECT_NE(
           t.Log().find("Failed to restore mount for calendar (uid: bob): source path " +
                        appDataRoot + "/calendar is /store/var/mount-staging" + device + within),
           std::string::npos)
           << t.Log();
       ExpectFailure(
           t.Post("/mount", "deployid=whole"),
           "挂载失败: source path " + appDataRoot + "/whole is /store/var/logs" + device + within);
       ExpectFailure(t.Post("/mount", "deployid=korvadel"),
                     "挂载失败: source path " + appDataRoot + "/korvadel is /store" + device +
                         ", which holds the service data folder /tovapp/var; it is never shared");
       EXPECT_FALSE(fs::exists(TargetPath("alice", "whole")));
       EXPECT_FALSE(fs::exists(TargetPath("alice", "korvadel")));
       // The log is the service's alone: what it held is still there, and
       // nothing else lies beside it.
       EXPECT_EQ(ReadFile(logFile).rfind("an earlier line\n", 0), 0u);
       std::vector<std::string> names;
       for (const auto& entry : fs::directory_iterator(logDir)) {
         names.push_back(entry.path().filename());
       }
       EXPECT_EQ(names, std::vector<std::string>{"korvadel.log"});
     },
     {},
     "whole",
     kOffersAShare,
     "{\"calendar\": \"bob\"}",
     std::nullopt},

    {"ALinkAtTheLogFileBeforeTheStart",
     [](FailClosedTest& t) {
       // Followed, the link would have the service append its log to the
       // state file.
       WriteFile(stateFile, "{\"photos\": \"alice\"}");
       fs::create_directories(logDir);
       fs::create_symlink(stateFile, logFile);
       EXPECT_FALSE(t.sandbox().StartService().ok());
       EXPECT_EQ(t.sandbox().service().Wait(), 1);
       const std::string said = t.sandbox().service().Stderr();
       EXPECT_NE(said.find("Failed to open log file: open " + logFile +
                           ": Too many levels of symbolic links"),
                 std::string::npos)
           << said;
       EXPECT_TRUE(fs::is_symlink(logFile));
     },
     {},
     "",
     "",
     "{\"photos\": \"alice\"}",
     std::nullopt},

    {"AFormTypeWithASuffix",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       // Cut at its NUL, the field's name would be "deployid".
       for (const char* body : {"deployid%00junk=photos", "deployid=photos"}) {
         httplib::Result res = t.PostAs("/unmount", body, "application/x-www-form-urlencodedX");
         ASSERT_TRUE(res);
         EXPECT_NE(res->status, 302) << body;
       }
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "rw");
     },
     {{TargetPath("alice", "photos"), "rw"}},
     "photos",
     kSaidMounted,
     "{\n  \"photos\": \"alice\"\n}",
     std::nullopt},

    {"ReadOnlyAskedOnAFullDiskThenAKill",
     [](FailClosedTest& t) {
       SmallVar();
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       FillVar();
       // Saved into the room kept for it, and made.
       ExpectRedirectHome(t.Post("/readonly", "deployid=photos&readonly=1"));
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "ro");
       EXPECT_NE(Card(t.Page(), "photos").find(kSaidReadOnly), std::string::npos);
       ExpectReserveUsed(t, modesFile);
       t.Kill();
       FreeVar();
       t.Start();
       ExpectReservesWhole();
       EXPECT_EQ(t.Page().find("reserveUsedNotice"), std::string::npos);
     },
     {{TargetPath("alice", "photos"), "ro"}},
     "photos",
     kSaidReadOnly,
     "{\n  \"photos\": \"alice\"\n}",
     "{\n  \"photos\": \"ro\"\n}"},

    {"UnshareAskedOnAFullDiskThenAKill",
     [](FailClosedTest& t) {
       SmallVar();
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       ExpectRedirectHome(t.Post("/mount", "deployid=calendar"));
       FillVar();
       ExpectRedirectHome(t.Post("/unmount", "deployid=photos"));
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), "");
       ExpectReserveUsed(t, stateFile);
       // The reserve was made again from what the save freed, so a second
       // unshare on the still full disk is saved as well.
       ExpectRedirectHome(t.Post("/unmount", "deployid=calendar"));
       EXPECT_EQ(FileManagerAccess(TargetPath("alice", "calendar")), "");
       t.Kill();
       FreeVar();
       t.Start();
       ExpectReservesWhole();
       EXPECT_NE(Section(t.Page(), "available-section").find("value=\"photos\""),
                 std::string::npos);
     },
     {},
     "",
     "",
     "{}",
     std::nullopt},

    {"AShareThatWouldTakeTheStateFilePastItsBound",
     [](FailClosedTest& t) {
       const std::string state = NearlyFullState();
       ASSERT_GT(state.size() + std::string(",\n  \"photos\": \"alice\"").size(), 1u << 20);
       WriteFile(stateFile, state);
       t.Start();
       // Made, found not to fit the record, and undone.
       ExpectFailure(t.Post("/mount", "deployid=photos"),
                     "挂载失败: 共享记录已达上限，请先取消一些共享（recording the share of photos "
                     "would take the share state files past 1048576 bytes）");
       EXPECT_FALSE(fs::exists(TargetPath("alice", "photos")));
       EXPECT_NE(t.Log().find("Failed to mount photos: recording the share of photos would take "
                              "the share state files past 1048576 bytes"),
                 std::string::npos);
     },
     {},
     "photos",
     "btn-mount",
     NearlyFullState(),
     std::nullopt},

    {"APartlyBrokenStateFileAcrossTwoRestarts",
     [](FailClosedTest& t) {
       WriteFile(stateFile, "{\"photos\": \"alice\", \"calendar\": 1}");
       t.Start();
       EXPECT_NE(t.Log().find("Warning: Failed to initialize storage: " + stateFile),
                 std::string::npos)
           << t.Log();
       const std::string access = FileManagerAccess(TargetPath("alice", "photos"));
       EXPECT_NE(access, "");
       // What the page showed is what the next starts find.
       for (int restart = 0; restart < 2; ++restart) {
         ASSERT_EQ(t.sandbox().StopService(), 0);
         t.Start();
         EXPECT_EQ(FileManagerAccess(TargetPath("alice", "photos")), access) << restart;
       }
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
       const std::set<std::string> keptBefore = KeptCopies(modesFile);
       t.Kill();
       FreeVar();
       t.Start();
       // The second start keeps a copy of the broken file aside of its own,
       // beside any the first kept.
       const std::set<std::string> kept = KeptCopies(modesFile);
       std::vector<std::string> added;
       std::set_difference(kept.begin(), kept.end(), keptBefore.begin(), keptBefore.end(),
                           std::back_inserter(added));
       EXPECT_EQ(added.size(), 1u) << t.Log();
       for (const std::string& copy : kept) EXPECT_EQ(ReadFile(copy), "{broken") << copy;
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

    {"AMountWithoutARecordThenAStop",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       // A mount at a share's place that no record holds, made while the
       // service runs: the stop undoes it with the shares.
       Bind(appDataRoot + "/calendar", TargetPath("alice", "calendar"));
       ASSERT_EQ(FileManagerAccess(TargetPath("alice", "calendar")), "rw");
       EXPECT_EQ(t.sandbox().StopService(), 0);
       EXPECT_NE(t.Log().find("Undid the mount of calendar at " + TargetPath("alice", "calendar") +
                              ": no share of it is recorded for alice"),
                 std::string::npos)
           << t.Log();
       EXPECT_NE(t.Log().find("Unmounted photos"), std::string::npos) << t.Log();
       EXPECT_FALSE(fs::exists(TargetPath("alice", "calendar")));
     },
     {},
     "",
     "",
     "{\n  \"photos\": \"alice\"\n}",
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

    {"ARemountAmidABurstOfAnotherUsersRequestsThatChangeNothing",
     [](FailClosedTest& t) {
       t.Start();
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       // The share's mount goes behind the service's back; the record stays,
       // and the card offers the remount.
       ASSERT_EQ(umount(TargetPath("alice", "photos").c_str()), 0) << strerror(errno);
       // Another user's unshares of what nobody shares, each a little
       // different and none changing anything: more than the log takes of
       // such lines.
       constexpr size_t kBurst = 400;
       for (size_t i = 0; i < kBurst; ++i) {
         ExpectRedirectHome(t.Post(
             "/unmount", "deployid=" + std::to_string(i) + std::string(250, 'n'), "mallory"));
       }
       ExpectRedirectHome(t.Post("/mount", "deployid=photos"));
       const std::string log = t.Log();
       EXPECT_LT(Count(log, "AUDIT: User [mallory] requested UNMOUNT"), kBurst);
       // The remount's audit line is whole, on a line of its own, and comes
       // before its command.
       const std::string audit = "AUDIT: User [alice] requested MOUNT for DeployID [photos]\n";
       EXPECT_EQ(Count(log, audit), 2u) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
       const size_t remount = log.rfind(audit);
       EXPECT_NE(log.find("SYSTEM: Executing mount", remount), std::string::npos);
       EXPECT_EQ(log.find("similar lines suppressed)\n"), std::string::npos);
     },
     {{TargetPath("alice", "photos"), "rw"}},
     "photos",
     kSaidMounted,
     "{\n  \"photos\": \"alice\"\n}",
     std::nullopt},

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

  // Every mount below the homes, whatever it shows: a share of the
  // service's own folder, or one whose source root has since moved, counts
  // as much as an application's data.
  std::map<std::string, std::string> seen;
  for (const std::string& point : FileManagerView().MountPointsUnder(homesRoot + "/")) {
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
  EXPECT_EQ(FileManagerView().MountPointsUnder(homesRoot + "/"), std::vector<std::string>{});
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
  ServiceSandbox sandbox(listing);
  ASSERT_TRUE(sandbox.StartGateway().ok());

  // How many shares are restored before the stop comes.
  const std::string gate = "/tovapp/dev/gate";
  for (int moment : {0, 1, 10, 20}) {
    SCOPED_TRACE("stop after " + std::to_string(moment) + " restored");
    // A mount found first in PATH that lets `moment` shares through and
    // holds the next one until the stop has come, so that the stop finds
    // the restore under way at that share.
    fs::remove_all(gate);
    fs::create_directories(gate);
    WriteScript("/tovapp/dev/gated-bin/mount",
                "#!/bin/sh\n"
                "n=$(($(cat " +
                    gate +
                    "/count 2>/dev/null || echo 0) + 1))\n"
                    "echo $n > " +
                    gate +
                    "/count\n"
                    "if [ $n -gt " +
                    std::to_string(moment) +
                    " ]; then\n"
                    "  touch " +
                    gate +
                    "/held\n"
                    "  while [ ! -e " +
                    gate +
                    "/go ]; do sleep 0.01; done\n"
                    "fi\n"
                    "exec /bin/mount \"$@\"\n");
    auto service =
        ChildProcess::StartKorvadel({"PATH=/tovapp/dev/gated-bin:" + std::string(getenv("PATH"))});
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
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(gate + "/held") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(fs::exists(gate + "/held"));
    (*service)->Signal(SIGTERM);
    EXPECT_TRUE((*service)->WaitForStdout("Received termination signal"));
    WriteFile(gate + "/go", "");
    EXPECT_EQ((*service)->Wait(30s), 0);
    over = true;
    client.join();

    const std::string log = (*service)->Stdout();
    const size_t stopped = log.find("Received termination signal");
    ASSERT_NE(stopped, std::string::npos) << log;
    // The stop met the restore, which then ended after the share it was
    // mounting.
    EXPECT_EQ(log.find("Server starting", 0), std::string::npos) << log;
    EXPECT_EQ(Count(log, "Restored "), static_cast<size_t>(moment + 1)) << log;
    EXPECT_NE(
        log.find("Restore stopped by the stop signal: " + std::to_string(kShares - moment - 1) +
                 " of " + std::to_string(kShares) + " shares not restored"),
        std::string::npos)
        << log;
    EXPECT_NE(answer, 302);
    EXPECT_EQ(FileManagerView().MountPointsUnder(homesRoot + "/"), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(stateFile), state);
  }
}

}  // namespace
}  // namespace korvadel_test
