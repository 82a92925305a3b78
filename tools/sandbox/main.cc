// korvadel-sandbox [--tovapp=DIR] [--shared_homes] [--network] -- COMMAND
// [ARGS...]: enters a sandbox (sandbox.h) and runs COMMAND there, in place
// of this program, so that signals and the exit status are the command's.
// As root.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/status/statusor.h"
#include "tools/sandbox/sandbox.h"

ABSL_FLAG(std::string, tovapp, "",
          "host folder bound over /tovapp, with the mounts below it; a fresh tmpfs when empty");
ABSL_FLAG(bool, shared_homes, false,
          "make /tovapp/run/home a shared mount; with --tovapp, a peer of the host's "
          "DIR/run/home, which must be a shared mount point");
ABSL_FLAG(bool, network, false, "a network namespace of its own, with loopback up");

int main(int argc, char** argv) {
  absl::SetProgramUsageMessage(
      "runs a command in Korvadel's sandbox: korvadel-sandbox [flags] -- COMMAND [ARGS...]");
  // The returned list starts with the program name, followed by the arguments left after the flags
  // and "--". Erasing the first entry leaves COMMAND first.
  std::vector<char*> command = absl::ParseCommandLine(argc, argv);
  command.erase(command.begin());
  if (command.empty()) {
    fprintf(stderr, "korvadel-sandbox: no command given (korvadel-sandbox [flags] -- COMMAND)\n");
    return 2;
  }
  korvadel::SandboxOptions options;
  options.TovappFolder = absl::GetFlag(FLAGS_tovapp);
  options.SharedHomes = absl::GetFlag(FLAGS_shared_homes);
  options.Network = absl::GetFlag(FLAGS_network);
  // SandboxOptions fields not set above keep their defaults.
  absl::StatusOr<korvadel::Sandbox> entered = korvadel::enterSandbox(options);
  if (!entered.ok()) {
    fprintf(stderr, "korvadel-sandbox: %s\n", std::string(entered.status().message()).c_str());
    return 1;
  }
  // execvp needs the argument list to end with a null pointer.
  command.push_back(nullptr);
  // execvp returns only if the command could not be started. 127 follows the shell's code for that
  // case, next to 2 for bad usage and 1 for a failed sandbox.
  execvp(command[0], command.data());
  fprintf(stderr, "korvadel-sandbox: run %s: %s\n", command[0], strerror(errno));
  return 127;
}
