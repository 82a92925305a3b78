// Sharing and unsharing with real mount and umount, each case in its own
// mount namespace with a tmpfs over /tovapp.
#include "share/mounter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "share/base/unique_fd.h"
#include "share/restore.h"
#include "tests/mounter/mount_fixture.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {
namespace {

namespace fs = std::filesystem;
using korvadel::mountApp;
using korvadel::unmountApp;

// A second share of a mounted target must be a no-op: the log is compared whole and the mount
// count must stay at one, so an ID that is already mounted runs no command.
TEST_F(MountTest, ShareMakesTheDataVisibleAndASecondShareRunsNothing) {
  MakeSource("app1");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  EXPECT_TRUE(IsMounted(TargetPath("u1", "app1")));
  EXPECT_EQ(ReadFile(TargetPath("u1", "app1") + "/data"), "app1");
  // Writes land in the application's own directory.
  WriteFile(TargetPath("u1", "app1") + "/new", "from the user");
  EXPECT_EQ(ReadFile(appDataRoot + "/app1/new"), "from the user");
  // Each log line carries the source file that wrote it, so the command line below is matched
  // after the location prefix that ends in ": ".
  EXPECT_NE(NewLog().find("mount_commands.cc:"), std::string::npos);
  EXPECT_NE(NewLog().find(": SYSTEM: Executing mount --bind /tovapp/run/appvar/app1 -> "
                          "/tovapp/run/home/u1/Korvadel/app1\n"),
            std::string::npos)
      << NewLog();

  // Snapshot of the whole log: if the second share ran mount again, NewLog would differ from it
  // and MountCount would reach two.
  const std::string before = NewLog();
  EXPECT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  EXPECT_EQ(NewLog(), before);
  EXPECT_EQ(MountCount(TargetPath("u1", "app1")), 1);
}

// The mount table escapes a blank as "\\040"; read decoded, it lists the
// target under its own name, and a second share stacks nothing.
TEST_F(MountTest, ShareOfANameTheTableEscapesIsNotStacked) {
  MakeSource("my app");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "my app").ok());
  EXPECT_EQ(MountCount(TargetPath("u1", "my app")), 1);
  EXPECT_NE(ReadFile("/proc/self/mountinfo").find("/Korvadel/my\\040app "), std::string::npos);
  MarkLog();
  EXPECT_TRUE(mountApp(PlatformLayout(), "u1", "my app").ok());
  EXPECT_EQ(NewLog(), "");
  EXPECT_EQ(MountCount(TargetPath("u1", "my app")), 1);
  EXPECT_TRUE(unmountApp(PlatformLayout(), "u1", "my app").ok());
  EXPECT_FALSE(fs::exists(TargetPath("u1", "my app")));
  EXPECT_EQ(DataMountsUnder(platformRoot + "/"), std::vector<std::string>{});
}

// No source folder is made for "gone": the check on the source comes before any folder is created
// under the homes, and nothing is logged.
TEST_F(MountTest, MissingSourceIsReportedAndCreatesNoFolder) {
  absl::Status status = mountApp(PlatformLayout(), "u1", "gone");
  EXPECT_EQ(status.message(), "source path does not exist: /tovapp/run/appvar/gone");
  EXPECT_TRUE(fs::is_empty(homesRoot));
  EXPECT_EQ(NewLog(), "");
}

TEST_F(MountTest, NewFoldersGetMode0755LessTheUmask) {
  MakeSource("app1");
  mode_t old = umask(027);
  absl::Status status = mountApp(PlatformLayout(), "u1", "app1");
  umask(old);
  ASSERT_TRUE(status.ok()) << status;
  // The homes are the platform's; the service makes the rest.
  for (const std::string& dir : {homesRoot + "/u1", homesRoot + "/u1/Korvadel"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
  }
}

TEST_F(MountTest, FailedMountKeepsTheFolderAndCarriesTheOutput) {
  // A data folder that may not be bind-mounted: the kernel refuses.
  MakeSource("sealed");
  // Binding the folder onto itself gives it its own mount, whose propagation can then be set to
  // unbindable, so the service's bind from it is refused by the kernel.
  BindMount(appDataRoot + "/sealed", appDataRoot + "/sealed");
  ASSERT_EQ(mount(nullptr, (appDataRoot + "/sealed").c_str(), nullptr, MS_UNBINDABLE, nullptr), 0);
  absl::Status status = mountApp(PlatformLayout(), "u1", "sealed");
  // The message carries the exit status and mount's own output; the output must end in one newline
  // after a non-newline character, so no trailing blank line is kept.
  EXPECT_TRUE(std::regex_match(std::string(status.message()),
                               std::regex("mount failed: exit status [0-9]+, output: "
                                          "mount: [^]*[^\n]\n")))
      << status;
  // After a failed mount the share folder stays in place but unmounted.
  EXPECT_TRUE(fs::is_directory(TargetPath("u1", "sealed")));
  EXPECT_FALSE(IsMounted(TargetPath("u1", "sealed")));
  // The log names the paths, not the descriptors the command was given.
  EXPECT_NE(NewLog().find("SYSTEM: Executing mount --bind /tovapp/run/appvar/sealed -> "
                          "/tovapp/run/home/u1/Korvadel/sealed\n"),
            std::string::npos)
      << NewLog();
}

// Nothing of the share is mounted, so there is nothing to undo: the folder
// goes and the record may go with it.
TEST_F(MountTest, UnshareOfAFolderThatIsNotMountedRemovesItAndRunsNothing) {
  MakeSource("app1");
  // Only the folder exists, with no mount, so the unshare runs no umount and just removes it.
  fs::create_directories(TargetPath("u1", "app1"));
  absl::Status status = unmountApp(PlatformLayout(), "u1", "app1");
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
  EXPECT_TRUE(fs::is_directory(homesRoot + "/u1/Korvadel"));
  EXPECT_EQ(NewLog(), "");
}

TEST_F(MountTest, UnshareUnmountsAndRemovesOnlyTheSharesFolder) {
  MakeSource("app1");
  MakeSource("app2");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app2").ok());

  absl::Status status = unmountApp(PlatformLayout(), "u1", "app1");
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_FALSE(IsMounted(TargetPath("u1", "app1")));
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
  // The Korvadel folder is the user's and stays, even once empty after the second unshare below.
  EXPECT_TRUE(fs::is_directory(homesRoot + "/u1/Korvadel"));
  EXPECT_EQ(ReadFile(appDataRoot + "/app1/data"), "app1");
  EXPECT_TRUE(IsMounted(TargetPath("u1", "app2")));
  EXPECT_NE(NewLog().find("SYSTEM: Executing umount /tovapp/run/home/u1/Korvadel/app1\n"),
            std::string::npos);

  ASSERT_TRUE(unmountApp(PlatformLayout(), "u1", "app2").ok());
  EXPECT_TRUE(fs::is_directory(homesRoot + "/u1/Korvadel"));
  EXPECT_TRUE(fs::is_empty(homesRoot + "/u1/Korvadel"));
  EXPECT_EQ(MountPointsUnder(homesRoot), std::vector<std::string>{});
}

TEST_F(MountTest, UnshareOfStackedMountsUndoesThemAll) {
  MakeSource("app1");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  // A second bind onto the same target gives two layers; the unshare must peel both, so exactly
  // two umount lines for this target are counted below.
  BindMount(appDataRoot + "/app1", TargetPath("u1", "app1"));  // a second layer
  absl::Status status = unmountApp(PlatformLayout(), "u1", "app1");
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(MountCount(TargetPath("u1", "app1")), 0);
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
  size_t umounts = 0;
  for (size_t at = NewLog().find("SYSTEM: Executing umount " + TargetPath("u1", "app1") + "\n");
       at != std::string::npos;
       at = NewLog().find("SYSTEM: Executing umount " + TargetPath("u1", "app1") + "\n", at + 1)) {
    ++umounts;
  }
  EXPECT_EQ(umounts, 2u) << NewLog();
}

// Something else mounted over the share's folder is not the share: it is
// neither undone nor unmounted through, and the unshare says so.
TEST_F(MountTest, UnshareRefusesAMountThatCoversTheShare) {
  MakeSource("app1");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  // A tmpfs over the bind makes two mounts at the target; the top one is not the share, so the
  // unshare refuses with kFailedPrecondition and leaves both.
  ASSERT_EQ(mount("cover", TargetPath("u1", "app1").c_str(), "tmpfs", 0, nullptr), 0);
  // Marks the log so only lines written by the unshare are checked for commands.
  MarkLog();
  absl::Status status = unmountApp(PlatformLayout(), "u1", "app1");
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition) << status;
  EXPECT_NE(status.message().find(TargetPath("u1", "app1") + " holds mount "), std::string::npos)
      << status;
  EXPECT_EQ(MountCount(TargetPath("u1", "app1")), 2);
  EXPECT_EQ(NewLog().find("SYSTEM:"), std::string::npos) << NewLog();
}

TEST_F(MountTest, UnshareWithNothingThereDoesNothing) {
  struct Case {
    const char* name;
    std::string existing;  // created before the unshare; empty: nothing
  };
  const Case cases[] = {
      {"no target root", ""},
      {"no home", homesRoot},
      {"no Korvadel folder", homesRoot + "/u1"},
      {"no share folder", homesRoot + "/u1/Korvadel"},
      {"another share only", homesRoot + "/u1/Korvadel/app2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case so every case starts from an empty tree; the tree snapshot
    // then shows that nothing was created or removed.
    SetUp();
    if (!c.existing.empty()) fs::create_directories(c.existing);
    const std::set<std::string> before = Tree();
    EXPECT_TRUE(unmountApp(PlatformLayout(), "u1", "app1").ok());
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(NewLog(), "");
  }
}

TEST_F(MountTest, RefusedIdsTouchNothing) {
  // A live share that a path climbing out of its place could hit.
  MakeSource("app1");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u1", "app1").ok());
  // "x" exists as a source so that, when the bad ID is tried as the user ID, only that ID can be
  // the reason for the refusal.
  MakeSource("x");
  const std::set<std::string> tree = Tree();
  const std::vector<std::string> mounts = MountPointsUnder(platformRoot + "/");
  const std::string log = NewLog();

  // The NUL-bearing IDs are built with explicit lengths, since a C-string constructor would stop
  // at the NUL; the 256-character ID covers an over-long name.
  const std::string bad[] = {"",
                             ".",
                             "..",
                             "a/b",
                             "/",
                             "app1/..",
                             std::string("a\0b", 3),
                             std::string("\0", 1),
                             std::string(256, 'a')};
  // Each bad ID is tried as the user ID and as the deploy ID, for share and unshare, and each
  // refusal must be kInvalidArgument naming the right field.
  for (const std::string& id : bad) {
    for (bool asUser : {true, false}) {
      const std::string uid = asUser ? id : "u1";
      const std::string deployid = asUser ? "x" : id;
      SCOPED_TRACE(testing::Message() << (asUser ? "user ID " : "deploy ID ") << '"' << id << '"');
      for (bool mount : {true, false}) {
        absl::Status status = mount ? mountApp(PlatformLayout(), uid, deployid)
                                    : unmountApp(PlatformLayout(), uid, deployid);
        EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
        EXPECT_NE(status.message().find(asUser ? "user ID" : "deploy ID"), std::string::npos)
            << status;
      }
    }
  }
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(MountPointsUnder(platformRoot + "/"), mounts);
  EXPECT_EQ(NewLog(), log);
}

TEST_F(MountTest, RestoreAndCleanupLogEachShareAndKeepTheState) {
  MakeSource("app1");
  korvadel::ShareState state;
  state.SharedApps = {{"..", "u1"}, {"app1", "u1"}, {"app2", "u2"}};
  const auto shares = state.SharedApps;
  const korvadel::MountLayout layout;

  korvadel::restoreMounts(state, layout);
  // Both runs log every line, so each line is looked for a second time after its first occurrence.
  korvadel::restoreMounts(state, layout);  // the second finds app1 mounted
  EXPECT_EQ(state.SharedApps, shares);
  EXPECT_EQ(MountCount(TargetPath("u1", "app1")), 1);
  std::string log = NewLog();
  const std::string restoreLines[] = {
      "Failed to restore mount for .. (uid: u1): invalid deploy ID",
      "Restored mount for app1 (uid: u1)\n",
      "Failed to restore mount for app2 (uid: u2): source path does not exist: "
      "/tovapp/run/appvar/app2\n",
  };
  for (const std::string& line : restoreLines) {
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\nin:\n" << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << "logged twice: " << line;
  }
  size_t systemLines = 0;
  for (size_t at = log.find("SYSTEM:"); at != std::string::npos; at = log.find("SYSTEM:", at + 1)) {
    ++systemLines;
  }
  // Exactly one command: the first run's mount of app1. ".." and app2 fail before any command, and
  // the second run finds app1 mounted.
  EXPECT_EQ(systemLines, 1u) << log;

  // A share whose data is busy is detached: nothing of the service stays
  // mounted after it, and what is open stays readable until closed.
  MakeSource("app2");
  ASSERT_TRUE(mountApp(PlatformLayout(), "u2", "app2").ok());
  // The open file keeps app2's mount busy, so cleanup cannot unmount it plainly and has to detach
  // it with a lazy umount.
  korvadel::UniqueFd busy(open((TargetPath("u2", "app2") + "/data").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(busy.get(), 0);
  MarkLog();
  korvadel::cleanupMounts(state, layout);
  EXPECT_EQ(state.SharedApps, shares);
  EXPECT_FALSE(IsMounted(TargetPath("u1", "app1")));
  EXPECT_FALSE(fs::exists(TargetPath("u1", "app1")));
  EXPECT_FALSE(IsMounted(TargetPath("u2", "app2")));
  char byte;
  // The file opened before the detach still reads after it, since a lazily detached mount lives on
  // for descriptors open in it.
  EXPECT_EQ(read(busy.get(), &byte, 1), 1);
  log = NewLog();
  EXPECT_NE(log.find("Failed to unmount ..: invalid deploy ID"), std::string::npos) << log;
  EXPECT_NE(log.find(": Unmounted app1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": The mount at " + TargetPath("u2", "app2") +
                     " is in use; it is detached and lives on only for the files open in it\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": SYSTEM: Executing umount --lazy " + TargetPath("u2", "app2") + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": Unmounted app2\n"), std::string::npos) << log;
  // No blank line in the log: each message is written with exactly one line end.
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
}

TEST_F(MountTest, IdsWithControlCharactersCannotForgeLogLines) {
  // A recorded share came from a request once; a line break in its IDs must
  // not start a line of its own in the log.
  const std::string deployid = "app\nFORGED AUDIT: User [x] requested MOUNT";
  MakeSource(deployid);
  korvadel::ShareState state;
  // The deploy ID holds a newline and the user ID an ESC byte; both must be written escaped, as
  // "\n" and "\x1b", in every log line.
  state.SharedApps = {{deployid, "u\x1b"}};
  const korvadel::MountLayout layout;
  korvadel::restoreMounts(state, layout);
  korvadel::cleanupMounts(state, layout);
  std::string log = NewLog();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // A line starting with FORGED would mean the newline in the ID was written raw and began a
    // line of its own.
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << "forged line: " << line;
  }
  const std::string escaped = "app\\nFORGED AUDIT: User [x] requested MOUNT";
  for (const std::string& want :
       {"SYSTEM: Executing mount --bind /tovapp/run/appvar/" + escaped + " -> ",
        "Restored mount for " + escaped + " (uid: u\\x1b)\n",
        "SYSTEM: Executing umount /tovapp/run/home/u\\x1b/Korvadel/" + escaped + "\n",
        "Unmounted " + escaped + "\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\nin:\n" << log;
  }
}

}  // namespace
}  // namespace korvadel_test
