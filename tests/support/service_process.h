// A program started as a child of the test, with its standard output and
// standard error captured in files, for tests against real binaries.
#ifndef KORVADEL_TESTS_SUPPORT_SERVICE_PROCESS_H_
#define KORVADEL_TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace korvadel_test {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash) with the test's
  // environment plus `env` ("NAME=value" entries, which win). Standard input
  // is /dev/null. With `ownMountNamespace`, the child runs in a mount
  // namespace made from the test's, as a container of its own would.
  static absl::StatusOr<std::unique_ptr<ChildProcess>> Start(
      const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
      bool ownMountNamespace = false);

  // The korvadel binary of this build, in a mount namespace of its own as
  // on the platform: its mounts reach the test's namespace and the file
  // manager's only through the shared homes, and die with it.
  static absl::StatusOr<std::unique_ptr<ChildProcess>> StartKorvadel(
      const std::vector<std::string>& env = {});

  // Kills the child if it is still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // True once something accepts TCP connections on 127.0.0.1:`port`.
  // False when the child exits first or the time runs out.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = 20s);

  // True once the child's standard output holds `needle`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 20s);

  void Signal(int sig);

  // The exit status, 128+N for death by signal N, or -1 if the child is still
  // running when the time runs out.
  int Wait(std::chrono::milliseconds timeout = 20s);

  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;  // holds the stdout and stderr files
};

// Writes a program (a script with its "#!" line) that the owner may run,
// creating parent directories; fails the test on error.
void WriteScript(const std::string& path, const std::string& text);

// Percent-encodes every byte of `value` but letters and digits, as a form
// field's value.
std::string FormEncode(std::string_view value);

// Every entry below `dir` with what it holds: a file's bytes ("file ..."),
// a link's target ("link to ..."), or "folder"; what lies at or below a
// path of `skip` is left out. For asserting that nothing was written.
std::map<std::string, std::string> TreeSnapshot(const std::string& dir,
                                                const std::set<std::string>& skip = {});

// Makers of what a test puts where the service expects a file it reads:
// a folder holding a file, a link to itself (which cannot be opened), or a
// file holding `text`.
using PathMaker = std::function<void(const std::string& path)>;
void FolderAt(const std::string& path);
void LinkLoopAt(const std::string& path);
PathMaker TextAt(std::string text);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, creating parent directories; fails the test on error.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SERVICE_PROCESS_H_
