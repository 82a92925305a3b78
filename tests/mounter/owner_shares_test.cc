// Shares whose home and data have different owners, made by the mounter and
// by the real service and looked at where the user looks: in the file
// manager's namespace (a peer of the homes) and in a slave of it, on disk
// in the application's folder, on the card and in the log. Over a table of
// owners, a share is mapped, plain or unmapped as the owners call for; a
// change of mode never leaves the file manager without the share where the
// kernel mounts beneath; and a restart keeps a mapped share mapped and
// replaces one made for other owners.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "share/mount/mount_table.h"
#include "share/mount/owner_mount.h"
#include "share/mount/share_owners.h"
#include "share/mounter.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using korvadel::Owner;
using korvadel::ShareMode;

constexpr char kUser[] = "u1";

// "<uid>:<gid>" of `path` on disk, links not followed.
std::string OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string("missing: ") + strerror(errno);
  return absl::StrCat(st.st_uid, ":", st.st_gid);
}

// The options of the mounts at `path` in `view`, in table order.
std::vector<std::string> OptionsAt(const MountView& view, const std::string& path) {
  std::vector<std::string> options;
  for (const korvadel::MountEntry& entry : view.Table()) {
    if (entry.mountPoint == path) options.push_back(entry.options);
  }
  return options;
}

bool Has(const std::string& options, const std::string& option) {
  for (absl::string_view each : absl::StrSplit(options, ',')) {
    if (each == option) return true;
  }
  return false;
}

// Writes `path` as the file manager would, running as `writer`.
void WriteAs(const Owner& writer, const std::string& path) {
  // Per thread, and put back at once: the test keeps running as root.
  setfsgid(writer.Gid);
  setfsuid(writer.Uid);
  WriteFile(path, "through the share");
  setfsuid(0);
  setfsgid(0);
}

// A mount namespace whose mounts are all slaves of this one's: mount
// events reach it, and nothing made there comes back.
class SlaveNamespace {
 public:
  SlaveNamespace() {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      char done = 0;
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        _exit(1);
      }
      if (write(ready[1], &done, 1) != 1) _exit(2);
      // Lives until the test closes its end.
      while (read(hold_[0], &done, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char byte;
    ok_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~SlaveNamespace() {
    close(hold_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool ok() const { return ok_; }
  MountView view() const { return MountView(pid_); }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool ok_ = false;
};

class OwnerSharesTest : public MountTest {
 protected:
  // `deployid`'s data folder owned by `app` (a ramfs of its own with
  // `ramfs`, which cannot map owners) and open to all, so that only the
  // owners decide who writes, and `kUser`'s home owned by `writer`.
  static void Prepare(const std::string& deployid, Owner app, Owner writer, bool ramfs = false) {
    MakeSource(deployid);
    const std::string data = appDataRoot + "/" + deployid;
    if (ramfs) {
      ASSERT_EQ(mount("ramfs", data.c_str(), "ramfs", 0, "mode=0777"), 0) << strerror(errno);
      WriteFile(data + "/data", deployid);
    }
    ASSERT_EQ(chown(data.c_str(), app.Uid, app.Gid), 0);
    ASSERT_EQ(chmod(data.c_str(), 0777), 0);
    ASSERT_EQ(chown((data + "/data").c_str(), app.Uid, app.Gid), 0);
    const std::string home = homesRoot + "/" + kUser;
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), writer.Uid, writer.Gid), 0);
  }
};

TEST_F(OwnerSharesTest, EachShareIsMadeAsItsOwnersCallForWhereverItIsSeen) {
  const std::string data = appDataRoot + "/app1";
  const std::string target = TargetPath(kUser, "app1");
  struct Case {
    const char* name;
    Owner app;
    Owner writer;
    bool ramfs;
    ShareMode mode;
    // What the mount shows in every namespace.
    bool idmapped;
    bool nosuidNodev;
    // The log's line for the mount.
    std::string logged;
    // What the writer's new file is on disk; "" for a read-only share.
    std::string landsAs;
  };
  const Case cases[] = {
      {"root writes, the application is 1000",
       {1000, 1000},
       {0, 0},
       false,
       ShareMode::writable,
       true,
       true,
       absl::StrCat("SYSTEM: Mounting ", data, " -> ", target,
                    " with owners mapped (1000:1000 seen as 0:0; nosuid,nodev)\n"),
       "1000:1000"},
      {"the home and the data have one owner",
       {1000, 1000},
       {1000, 1000},
       false,
       ShareMode::writable,
       false,
       false,
       absl::StrCat("SYSTEM: Executing mount --bind ", data, " -> ", target, "\n"),
       "1000:1000"},
      {"the data is root's, 1001 writes",
       {0, 0},
       {1001, 1001},
       false,
       ShareMode::writable,
       false,
       true,
       absl::StrCat("SYSTEM: Mounting ", data, " -> ", target, " (nosuid,nodev)\n"),
       "1001:1001"},
      {"a file system that cannot map",
       {1000, 1000},
       {0, 0},
       true,
       ShareMode::writable,
       false,
       true,
       absl::StrCat("Warning: cannot map the owners of ", data, " for ", target,
                    ": the file system cannot map owners; mounting it unmapped\n"),
       "0:0"},
      {"read-only and mapped",
       {1000, 1000},
       {0, 0},
       false,
       ShareMode::readOnly,
       true,
       true,
       absl::StrCat("SYSTEM: Mounting ", data, " -> ", target,
                    " with owners mapped (1000:1000 seen as 0:0; nosuid,nodev,ro)\n"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Prepare("app1", c.app, c.writer, c.ramfs);
    SlaveNamespace slave;
    ASSERT_TRUE(slave.ok());
    ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), kUser, "app1", c.mode).ok());
    EXPECT_TRUE(absl::StrContains(NewLog(), c.logged)) << NewLog();

    // One mount, with its flags from the first: a flag set after a mount
    // is attached stays in the namespace that set it, so a share that is
    // read-only in the peer and the slave was never writable there.
    for (const auto& [where, view] :
         {std::pair{"the file manager", FileManagerView()}, {"a slave", slave.view()}}) {
      SCOPED_TRACE(where);
      const std::vector<std::string> options = OptionsAt(view, target);
      ASSERT_EQ(options.size(), 1u);
      EXPECT_EQ(Has(options[0], "idmapped"), c.idmapped) << options[0];
      EXPECT_EQ(Has(options[0], "nosuid") && Has(options[0], "nodev"), c.nosuidNodev) << options[0];
      EXPECT_EQ(Has(options[0], "ro"), c.mode == ShareMode::readOnly) << options[0];
      EXPECT_EQ(ReadFile(view.Path(target) + "/data"), "app1");
    }
    const std::string seen = FileManagerView().Path(target);
    if (c.mode == ShareMode::readOnly) {
      EXPECT_EQ(ChangeErrors(seen), AllFailWith(EROFS));
    } else {
      WriteAs(c.writer, seen + "/new");
      EXPECT_EQ(OwnerOf(data + "/new"), c.landsAs);
    }
    // A second share runs nothing: the mount is recognised as the share.
    MarkLog();
    ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), kUser, "app1", c.mode).ok());
    EXPECT_FALSE(absl::StrContains(NewLog(), "SYSTEM:")) << NewLog();
    ASSERT_TRUE(korvadel::unmountApp(PlatformLayout(), kUser, "app1").ok());
    EXPECT_EQ(FileManagerView().DataMountsUnder(homesRoot + "/"), std::vector<std::string>{});
  }
}

// Looks `path` up again and again on a thread of its own until stopped,
// counting the lookups that do not find it.
class Poller {
 public:
  explicit Poller(std::string path)
      : thread_([this, path = std::move(path)] {
          // At least one lookup, however the threads are scheduled.
          do {
            ++lookups_;
            if (access(path.c_str(), F_OK) != 0) ++absent_;
          } while (!stopped_);
        }) {}
  ~Poller() { stop(); }

  void stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read once stopped.
  int lookups() const { return lookups_; }
  int absent() const { return absent_; }

 private:
  std::atomic<bool> stopped_{false};
  int lookups_ = 0;
  int absent_ = 0;
  std::thread thread_;
};

// setShareMode, asked again while it finds the share in use: a lookup
// holds the mount for an instant, and the kernel then refuses to undo it
// as it does while a file is open in it.
absl::Status ChangeMode(ShareMode mode) {
  absl::Status changed;
  do {
    changed = korvadel::setShareMode(PlatformLayout(), kUser, "app1", mode);
  } while (absl::StrContains(changed.message(), "is in use"));
  return changed;
}

// A poller in the file manager's namespace looks the share up while its
// mode flips, and while a flip is refused because the share is in use.
TEST_F(OwnerSharesTest, AChangeOfModeNeverLeavesTheFileManagerWithoutTheShare) {
  if (!korvadel::kernelMountsBeneath()) GTEST_SKIP() << "the kernel cannot mount beneath";
  Prepare("app1", {1000, 1000}, {0, 0});
  // What the poller looks for: a file that nothing here changes.
  WriteFile(appDataRoot + "/app1/marker", "");
  ASSERT_TRUE(korvadel::mountApp(PlatformLayout(), kUser, "app1").ok());
  const std::string target = TargetPath(kUser, "app1");
  const std::string seen = FileManagerView().Path(target);

  ShareMode mode = ShareMode::writable;
  {
    Poller poller(seen + "/marker");
    for (int flip = 0; flip < 20; ++flip) {
      mode = mode == ShareMode::writable ? ShareMode::readOnly : ShareMode::writable;
      absl::Status changed = ChangeMode(mode);
      ASSERT_TRUE(changed.ok()) << changed;
    }
    // In use: refused, and the file manager still finds the share as it
    // was.
    const int open = ::open((seen + "/data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    absl::Status refused =
        korvadel::setShareMode(PlatformLayout(), kUser, "app1", ShareMode::readOnly);
    EXPECT_TRUE(absl::StrContains(refused.message(), "is in use")) << refused;
    EXPECT_EQ(ChangeErrors(seen), AllFailWith(0));
    close(open);
    absl::Status changed = ChangeMode(ShareMode::readOnly);
    EXPECT_TRUE(changed.ok()) << changed;
    poller.stop();
    EXPECT_EQ(poller.absent(), 0) << "absent in " << poller.absent() << " of " << poller.lookups()
                                  << " lookups";
  }
  EXPECT_EQ(ChangeErrors(seen), AllFailWith(EROFS));
  // One mount: what a refused change put beneath served the next one.
  const std::vector<std::string> options = OptionsAt(FileManagerView(), target);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_TRUE(Has(options[0], "idmapped") && Has(options[0], "ro")) << options[0];
  // Never a plain bind in place of the mapped share.
  EXPECT_FALSE(absl::StrContains(NewLog(), "SYSTEM: Executing mount")) << NewLog();
  // Whatever a refused change left out of sight goes with the share.
  ASSERT_TRUE(korvadel::unmountApp(PlatformLayout(), kUser, "app1").ok());
  EXPECT_EQ(FileManagerView().DataMountsUnder(homesRoot + "/"), std::vector<std::string>{});
  EXPECT_EQ(MountView().DataMountsUnder(homesRoot + "/"), std::vector<std::string>{});
}

class OwnerSharesServiceTest : public OwnerSharesTest, public ServiceClient {
 protected:
  OwnerSharesServiceTest() : ServiceClient(kUser) {}

  void Start() {
    absl::Status started = sandbox_.StartService();
    ASSERT_TRUE(started.ok()) << started;
  }
  void Kill() {
    sandbox_.service().Signal(SIGKILL);
    ASSERT_EQ(sandbox_.service().Wait(), 128 + SIGKILL);
  }

  // The options of the one mount the file manager sees at `deployid`'s
  // share; "" when there is not exactly one.
  static std::string SeenOptions(const std::string& deployid) {
    std::vector<std::string> options = OptionsAt(FileManagerView(), TargetPath(kUser, deployid));
    return options.size() == 1 ? options[0] : "";
  }

  ServiceSandbox sandbox_{kApps};
};

// The card says what the mount does; a kill and a start keep a mapped share
// mapped; and a share made for other owners (plain by an older build, or
// mapped before the home changed hands) is replaced at start.
TEST_F(OwnerSharesServiceTest, SharesStayMadeForTheirOwnersAcrossRestarts) {
  Prepare("app1", {1000, 1000}, {0, 0});
  Prepare("app2", {1000, 1000}, {0, 0}, /*ramfs=*/true);
  const std::string target = TargetPath(kUser, "app1");
  const std::string data = appDataRoot + "/app1";
  Start();
  ExpectRedirectHome(Post("/mount", "deployid=app1"));
  ExpectRedirectHome(Post("/mount", "deployid=app2"));
  EXPECT_TRUE(Has(SeenOptions("app1"), "idmapped")) << SeenOptions("app1");
  EXPECT_FALSE(Has(SeenOptions("app2"), "idmapped")) << SeenOptions("app2");
  {
    const std::string page = Page();
    // app1's card says new files are the application's, app2's that they
    // will not be, since its folder cannot map.
    EXPECT_NE(page.find("<span data-i18n=\"ownersMapped\">新建的文件归此应用所有</span>"),
              std::string::npos);
    EXPECT_NE(page.find("<span data-i18n=\"ownersCannotMap\">新建的文件不会归此应用所有（"
                        "系统无法为此文件夹映射所有者）</span>"),
              std::string::npos);
  }

  struct Step {
    const char* name;
    // Ends the running service and leaves what the start then finds.
    std::function<void()> before;
    // The log's line at the start, "" for none about app1's mount.
    std::string logged;
    Owner writer;
  };
  const Step steps[] = {
      {"a kill and a start", [&] { Kill(); }, "", {0, 0}},
      {"a plain share left by an older build",
       [&] {
         ASSERT_EQ(sandbox_.StopService(), 0);
         fs::create_directories(target);
         BindMount(data, target);
       },
       absl::StrCat("The mount at ", target,
                    " is not made as its owners call for (it does not map owners); replacing "
                    "it\n"),
       {0, 0}},
      {"a share mapped before the home changed hands",
       [&] {
         Kill();
         ASSERT_EQ(chown((homesRoot + "/" + kUser).c_str(), 1002, 1002), 0);
       },
       absl::StrCat("The mount at ", target,
                    " is not made as its owners call for (it shows the data folder, owned by "
                    "1000:1000, as 0:0 rather than 1002:1002: it was mapped for other owners); "
                    "replacing it\n"),
       {1002, 1002}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    MarkLog();
    Start();
    const std::string log = NewLog();
    if (step.logged.empty()) {
      // Recognised as the share, and left as it is.
      EXPECT_FALSE(absl::StrContains(log, "The mount at " + target + " is not made")) << log;
      EXPECT_FALSE(absl::StrContains(log, "SYSTEM: Mounting " + data + " ")) << log;
    } else {
      EXPECT_TRUE(absl::StrContains(log, step.logged)) << log;
    }
    EXPECT_TRUE(absl::StrContains(log, "Restored mount for app1 (uid: u1)")) << log;
    const std::string options = SeenOptions("app1");
    EXPECT_TRUE(Has(options, "idmapped") && Has(options, "nosuid")) << options;
    const std::string name = absl::StrCat("new-", &step - steps);
    WriteAs(step.writer, FileManagerView().Path(target) + "/" + name);
    EXPECT_EQ(OwnerOf(data + "/" + name), "1000:1000");
  }
  ASSERT_EQ(sandbox_.StopService(), 0);
  EXPECT_EQ(FileManagerView().DataMountsUnder(homesRoot + "/"), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvadel_test
