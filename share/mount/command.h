// Runs a system program directly, without a shell, and collects what it
// writes; the mount manager's only way of changing the mount table.
#ifndef KORVADEL_SHARE_MOUNT_COMMAND_H_
#define KORVADEL_SHARE_MOUNT_COMMAND_H_

#include <string>
#include <vector>

#include "absl/status/status.h"

namespace korvadel {

// The descriptor number at which the first of runCommand's `passFds`
// appears in the program, so that the program can name it as
// "/proc/self/fd/3"; the next ones follow as 4, 5 and so on.
inline constexpr int passedFd = 3;

// What one run produced. Both parts are always meaningful: a program that
// fails usually says why in its output.
struct CommandResult {
  // OK when the program exited with status 0. Otherwise Unknown with the
  // text "exit status N" or "signal: <description>" ("signal: Terminated"),
  // or the reason the program could not be started, naming it
  // (NotFound when it is not in PATH).
  absl::Status error;
  // The program's exit status when it exited, also 0; -1 when it did not
  // start or was killed.
  int exitStatus = -1;
  // Standard output and standard error, interleaved in the order the
  // program wrote them, byte for byte.
  std::string output;
};

// Runs argv[0], looked up in PATH unless it holds a slash, with the
// arguments `argv`, this process's environment with LC_ALL=C (and no
// LANGUAGE) whatever locale the service runs in, its working directory,
// standard input from /dev/null, standard output and standard error into
// one pipe, every signal at its default action and none blocked. The
// program gets no descriptor of this process except those in `passFds`,
// the i-th as descriptor passedFd + i, whatever numbers they have here.
// Waits without a time limit until the
// program has ended and its output is closed. Safe to call from several
// threads at once.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<int>& passFds = {});

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_COMMAND_H_
