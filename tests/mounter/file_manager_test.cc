// Shares as the user's file manager sees them: from a mount namespace of
// its own whose homes are a peer of the service's, reached by nothing but
// mount propagation. Every change of a share, its mode included, must
// arrive there; a toggle that cannot arrive changes nothing; copies that a
// killed service leaves behind are taken over at the next start; and the
// service says at start when its homes cannot send anything at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "share/mounter.h"
#include "share/restore.h"
#include "share/storage.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/mount_view.h"
#include "tests/support/service_client.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;

// A `mount` found first in PATH that fails the Nth bind after the test
// writes N into kFailBind, and runs the real one otherwise.
const std::string kFakeBin = "/tovapp/dev/fake-bin";
const std::string kFailBind = "/tovapp/dev/fail-bind";

class FileManagerTest : public MountTest, public ServiceClient {
 protected:
  FileManagerTest() : ServiceClient("u1") {}

  void SetUp() override {
    MountTest::SetUp();
    MakeSource("app1");
    MakeSource("app2");
    WriteScript(kFakeBin + "/mount",
                "#!/bin/sh\n"
                "case \" $* \" in *\" --bind \"*)\n"
                "  if [ -f " +
                    kFailBind +
                    " ]; then\n"
                    "    n=$(($(cat " +
                    kFailBind +
                    ".count 2>/dev/null || echo 0) + 1))\n"
                    "    echo $n > " +
                    kFailBind +
                    ".count\n"
                    "    if [ \"$n\" = \"$(cat " +
                    kFailBind +
                    ")\" ]; then\n"
                    "      echo 'mount: bind refused for the test' >&2; exit 32\n"
                    "    fi\n"
                    "  fi;;\n"
                    "esac\n"
                    "exec /bin/mount \"$@\"\n");
  }

  void Start() {
    absl::Status started =
        sandbox_.StartService({"PATH=" + kFakeBin + ":" + std::string(getenv("PATH"))});
    ASSERT_TRUE(started.ok()) << started;
  }

  // The share's folder where the file manager reaches it.
  static std::string Seen(const std::string& deployid) {
    return FileManagerView().Path(TargetPath("u1", deployid));
  }

  ServiceSandbox sandbox_{kApps};
};

// Each step is what a user or the platform does; after it, the file
// manager must show each share with its files, in its mode, once, or not
// at all.
TEST_F(FileManagerTest, EveryChangeOfAShareReachesTheFileManager) {
  const auto redirect = [&](const std::string& path, const std::string& body) {
    return [=, this] { ExpectRedirectHome(Post(path, body)); };
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string app1, app2;  // "rw", "ro", or "" for no share
  } steps[] = {
      {"start", [&] { Start(); }, "", ""},
      {"share", redirect("/mount", "deployid=app1"), "rw", ""},
      {"share another", redirect("/mount", "deployid=app2"), "rw", "rw"},
      {"make read-only", redirect("/readonly", "deployid=app1&readonly=1"), "ro", "rw"},
      {"make writable", redirect("/readonly", "deployid=app1&readonly=0"), "rw", "rw"},
      {"read-only again", redirect("/readonly", "deployid=app1&readonly=1"), "ro", "rw"},
      {"unshare", redirect("/unmount", "deployid=app1"), "", "rw"},
      {"share again", redirect("/mount", "deployid=app1"), "rw", "rw"},
      {"stop", [&] { ASSERT_EQ(sandbox_.StopService(), 0); }, "", ""},
      {"start with a read-only record",
       [&] {
         WriteFile(modesFile, "{\n  \"app1\": \"ro\"\n}");
         Start();
       },
       "ro", "rw"},
      {"kill: the copies stay",
       [&] {
         sandbox_.service().Signal(SIGKILL);
         ASSERT_EQ(sandbox_.service().Wait(), 128 + SIGKILL);
       },
       "ro", "rw"},
      {"start after the kill", [&] { Start(); }, "ro", "rw"},
      {"make writable after the restart", redirect("/readonly", "deployid=app1&readonly=0"), "rw",
       "rw"},
      {"read-only after the restart", redirect("/readonly", "deployid=app2&readonly=1"), "rw",
       "ro"},
      {"unshare after the restart", redirect("/unmount", "deployid=app1"), "", "ro"},
      {"stop at last", [&] { ASSERT_EQ(sandbox_.StopService(), 0); }, "", ""},
  };
  const MountView seen = FileManagerView();
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (const auto& [deployid, mode] : {std::pair{"app1", step.app1}, {"app2", step.app2}}) {
      SCOPED_TRACE(deployid);
      const std::string folder = Seen(deployid);
      if (mode.empty()) {
        EXPECT_EQ(seen.DataMountsUnder(homesRoot + "/", deployid), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(folder));
        continue;
      }
      EXPECT_EQ(seen.DataMountsUnder(homesRoot + "/", deployid),
                std::vector<std::string>{TargetPath("u1", deployid)});
      EXPECT_EQ(seen.ShareMode(deployid), mode);
      EXPECT_EQ(ReadFile(folder + "/data"), deployid);
      EXPECT_EQ(ChangeErrors(folder), AllFailWith(mode == "ro" ? EROFS : 0));
    }
  }
  EXPECT_EQ(ReadFile(stateFile), "{\n  \"app2\": \"u1\"\n}");
  EXPECT_EQ(ReadFile(modesFile), "{\n  \"app2\": \"ro\"\n}");
  EXPECT_EQ(MountView().DataMountsUnder("/"), std::vector<std::string>{});
}

// A toggle that cannot reach the file manager changes nothing anywhere:
// not the mounts in either view, not the record, not the modes file; and
// the page says why.
TEST_F(FileManagerTest, AToggleThatCannotArriveChangesNothing) {
  Start();
  auto shared = Post("/mount", "deployid=app1");
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->status, 302);
  struct Case {
    const char* name;
    std::string banner;
    // Arranges the failure; returns what undoes it.
    std::function<std::function<void()>()> arrange;
  } cases[] = {
      {"a file open in the file manager's copy",
       "设置只读失败: the share at " + TargetPath("u1", "app1") + " is in use",
       [] {
         const int open = ::open((Seen("app1") + "/data").c_str(), O_RDONLY);
         EXPECT_GE(open, 0);
         return [open] { close(open); };
       }},
      {"the new mount cannot be made", "设置只读失败: mount failed: ",
       [] {
         WriteFile(kFailBind, "1");
         return [] { fs::remove(kFailBind), fs::remove(kFailBind + ".count"); };
       }},
      {"the new mount cannot be bound into the home", "设置只读失败: mount failed: ",
       [] {
         WriteFile(kFailBind, "2");
         return [] { fs::remove(kFailBind), fs::remove(kFailBind + ".count"); };
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> undo = c.arrange();
    auto res = Post("/readonly", "deployid=app1&readonly=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<div class=\"error-banner\">" + c.banner), std::string::npos)
        << res->body;
    undo();
    for (const MountView& view : {FileManagerView(), MountView()}) {
      EXPECT_EQ(view.DataMountsUnder(homesRoot + "/", "app1"),
                std::vector<std::string>{TargetPath("u1", "app1")});
      EXPECT_EQ(view.ShareMode("app1"), "rw");
    }
    EXPECT_EQ(ChangeErrors(Seen("app1")), AllFailWith(0));
    // Recorded read-only before the attempt, and put back after it.
    EXPECT_EQ(ReadFile(modesFile), "{}");
    EXPECT_EQ(ReadFile(stateFile), "{\n  \"app1\": \"u1\"\n}");
  }
  // Once nothing holds it, the same toggle goes through everywhere.
  auto res = Post("/readonly", "deployid=app1&readonly=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(FileManagerView().ShareMode("app1"), "ro");
}

// The homes must be a shared mount for any share to reach the file
// manager; start-up says how they propagate, and warns when they cannot.
TEST_F(MountTest, StartUpSaysWhetherSharesCanReachTheFileManager) {
  const std::string warning = "Warning: the homes mount " + homesRoot + " is not shared";
  struct Case {
    const char* name;
    unsigned long flag;  // made so before the start; 0: as the sandbox has it
    std::string propagation;
    bool warned;
  } cases[] = {
      // In this order: a slave needs the file manager's peer as its master.
      {"shared", 0, "shared", false},
      {"slave only", MS_SLAVE, "slave", true},
      {"private", MS_PRIVATE, "private", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flag != 0) {
      ASSERT_EQ(mount(nullptr, homesRoot.c_str(), nullptr, c.flag, nullptr), 0);
    }
    MarkLog();
    korvadel::ShareState state;
    korvadel::restoreMounts(state, korvadel::MountLayout());
    const std::string log = NewLog();
    EXPECT_NE(log.find("Homes " + homesRoot + " lie on mount " + homesRoot +
                       ", propagation: " + c.propagation + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
  }
}

}  // namespace
}  // namespace korvadel_test
