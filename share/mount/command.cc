#include "share/mount/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "share/base/unique_fd.h"

extern char** environ;

namespace korvadel {
namespace {

// Owns the spawn attributes and file actions for one run.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The service blocks its stop signals in every thread; the program must
  // not inherit that, nor any handler state.
  void resetSignals() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // Standard output and standard error are dup'ed before the passed
  // descriptors land on their numbers, in case the pipe itself sits there.
  // The passed ones are copies above every target number (see
  // copiesAbove), so no dup2 overwrites one still to be passed.
  void wireDescriptors(int outputFd, const std::vector<UniqueFd>& passFds) {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
    int next = passedFd;
    for (const UniqueFd& fd : passFds) {
      posix_spawn_file_actions_adddup2(&actions_, fd.get(), next++);
    }
    // Descriptors opened elsewhere in the service without close-on-exec
    // must not leak into a privileged program.
    posix_spawn_file_actions_addclosefrom_np(&actions_, next);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

absl::Status startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    const char* path = getenv("PATH");
    return absl::NotFoundError(absl::StrFormat("cannot start \"%s\": not found in PATH \"%s\"",
                                               program, path ? path : ""));
  }
  return absl::ErrnoToStatus(err, absl::StrFormat("cannot start \"%s\"", program));
}

absl::Status exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return absl::OkStatus();
    return absl::UnknownError(absl::StrFormat("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* description = sigdescr_np(WTERMSIG(status));
    return absl::UnknownError(description ? absl::StrFormat("signal: %s", description)
                                          : absl::StrFormat("signal: %d", WTERMSIG(status)));
  }
  return absl::UnknownError(absl::StrFormat("wait status %d", status));
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Close-on-exec copies of `fds`, all numbered above the highest descriptor
// number they are passed as.
absl::StatusOr<std::vector<UniqueFd>> copiesAbove(const std::vector<int>& fds) {
  std::vector<UniqueFd> copies;
  const int lowest = passedFd + static_cast<int>(fds.size());
  for (int fd : fds) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (copy < 0) return absl::ErrnoToStatus(errno, "duplicate descriptor " + std::to_string(fd));
    copies.emplace_back(copy);
  }
  return copies;
}

// This process's environment for the program, with LC_ALL=C in place of
// whatever locale the service was started in: the program's messages are
// then the ones callers know (umount's "target is busy"), not their
// translation. LANGUAGE goes too, since gettext may read it first.
std::vector<char*> commandEnvironment() {
  static char cLocale[] = "LC_ALL=C";
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LC_ALL=") || text.starts_with("LANGUAGE=")) continue;
    env.push_back(*entry);
  }
  env.push_back(cLocale);
  env.push_back(nullptr);
  return env;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<int>& passFds) {
  CommandResult result;
  if (argv.empty()) {
    result.error = absl::InvalidArgumentError("no program to run");
    return result;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = absl::ErrnoToStatus(errno, "create output pipe for " + argv[0]);
    return result;
  }
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  absl::StatusOr<std::vector<UniqueFd>> passed = copiesAbove(passFds);
  if (!passed.ok()) {
    result.error = passed.status();
    return result;
  }

  SpawnSetup setup;
  setup.resetSignals();
  setup.wireDescriptors(writeEnd.get(), *passed);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env = commandEnvironment();
  pid_t pid;
  int err =
      posix_spawnp(&pid, argv[0].c_str(), setup.actions(), setup.attr(), args.data(), env.data());
  if (err != 0) {
    result.error = startError(argv[0], err);
    return result;
  }
  // Only the program may hold the write end now, so the read sees the end
  // of the output when the program (and anything it left running) is done.
  writeEnd.reset();
  result.output = readToEnd(readEnd.get());

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = absl::ErrnoToStatus(errno, "wait for " + argv[0]);
      return result;
    }
  }
  result.error = exitError(status);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace korvadel
