// Running a program for the mount manager: what it gets, what comes back.
#include "share/mount/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvadel {
namespace {

TEST(RunCommand, ReportsOutputAndOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string error;  // empty: success
    std::string output;
  };
  const Case cases[] = {
      {"success", {"sh", "-c", "printf 'done\\n'"}, "", "done\n"},
      {"both streams in the order written",
       {"sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"},
       "",
       "one\ntwo\nthree\nfour\n"},
      {"no final newline kept as is", {"printf", "a\nb"}, "", "a\nb"},
      {"arguments reach the program untouched by a shell",
       {"echo", "$HOME;", "*", "a  b"},
       "",
       "$HOME; * a  b\n"},
      {"standard input is the null device", {"cat"}, "", ""},
      {"non-zero exit", {"sh", "-c", "echo bad input >&2; exit 3"}, "exit status 3", "bad input\n"},
      {"killed by a signal",
       {"sh", "-c", "echo going; kill -TERM $$"},
       "signal: Terminated",
       "going\n"},
      {"killed by SIGKILL", {"sh", "-c", "kill -KILL $$"}, "signal: Killed", ""},
      {"the C locale whatever the service's, so that messages are not translated",
       {"sh", "-c", "printf '%s %s' \"$LC_ALL\" \"${LANGUAGE-none}\""},
       "",
       "C none"},
  };
  // A service started in another language.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult run = runCommand(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(run.error.ok()) << run.error;
    } else {
      EXPECT_EQ(run.error.message(), c.error);
      EXPECT_FALSE(run.error.ok());
    }
    EXPECT_EQ(run.output, c.output);
  }
}

TEST(RunCommand, ProgramThatCannotStartSaysWhy) {
  CommandResult missing = runCommand({"korvadel-no-such-program", "x"});
  EXPECT_EQ(missing.error.code(), absl::StatusCode::kNotFound);
  EXPECT_NE(missing.error.message().find("\"korvadel-no-such-program\": not found in PATH"),
            std::string::npos)
      << missing.error;

  CommandResult notExecutable = runCommand({"/dev/null"});
  EXPECT_EQ(notExecutable.error.message(), "cannot start \"/dev/null\": Permission denied");
}

// The service blocks its stop signals in every thread; a program it runs
// must still die of them.
TEST(RunCommand, ProgramGetsNoBlockedSignals) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  CommandResult run = runCommand({"sh", "-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(run.error.message(), "signal: Terminated");
  EXPECT_EQ(run.output, "");
}

TEST(RunCommand, PassesOnlyTheGivenDescriptorsAtTheirFixedNumbers) {
  // Moved above the numbers the passed ones go to, so that 3 and 4 stay free.
  auto high = [](int fd, int cmd) {
    int moved = fcntl(fd, cmd, 50);
    close(fd);
    return moved;
  };
  int dir = high(open("/usr", O_PATH | O_DIRECTORY | O_CLOEXEC), F_DUPFD_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Not close-on-exec, as a careless library might leave one.
  int stray = high(open("/etc/hostname", O_RDONLY), F_DUPFD);
  ASSERT_GE(stray, 0);
  const std::string strayPath = "/proc/self/fd/" + std::to_string(stray);

  CommandResult passed = runCommand({"readlink", "/proc/self/fd/3"}, {dir});
  EXPECT_TRUE(passed.error.ok()) << passed.error << passed.output;
  EXPECT_EQ(passed.output, "/usr\n");

  // Two at once, also when each already sits at the number the other goes
  // to: neither may overwrite the other on the way.
  int bin = high(open("/bin", O_PATH | O_DIRECTORY | O_CLOEXEC), F_DUPFD_CLOEXEC);
  ASSERT_GE(bin, 0);
  std::vector<std::vector<int>> orders = {{dir, bin}};
  int three = -1, four = -1;
  if (fcntl(3, F_GETFD) < 0 && fcntl(4, F_GETFD) < 0) {
    four = dup3(dir, 4, O_CLOEXEC);
    three = dup3(bin, 3, O_CLOEXEC);
    orders.push_back({four, three});
  }
  for (const std::vector<int>& fds : orders) {
    CommandResult both = runCommand({"readlink", "/proc/self/fd/3", "/proc/self/fd/4"}, fds);
    EXPECT_TRUE(both.error.ok()) << both.error << both.output;
    EXPECT_EQ(both.output, "/usr\n/usr/bin\n");
  }

  for (const std::vector<int>& fds : {std::vector<int>{}, std::vector<int>{dir, bin}}) {
    SCOPED_TRACE(fds.size());
    CommandResult leaked = runCommand({"readlink", strayPath}, fds);
    EXPECT_EQ(leaked.error.message(), "exit status 1") << leaked.output;
  }
  close(stray);
  if (three >= 0) close(three);
  if (four >= 0) close(four);
  close(bin);
  close(dir);
}

}  // namespace
}  // namespace korvadel
