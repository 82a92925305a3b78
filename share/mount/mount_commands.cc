/*
 * Turns each change of the mount table into one run of the mount or umount program through
 * runMountStep, which logs the line, runs the command with the listed descriptors passed, and
 * folds the program's output into any error. Targets reach the program only as /proc/self/fd paths
 * from passedFdPath, numbered in the order the descriptors are listed, and --no-canonicalize keeps
 * the program from rewriting those paths.
 */
#include "share/mount/mount_commands.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "share/log/log.h"
#include "share/mount/command.h"

namespace korvadel {

namespace {

// How the program run by runMountStep names the i-th descriptor passed to
// it: "/proc/self/fd/3" for the first.
std::string passedFdPath(int i = 0) { return absl::StrFormat("/proc/self/fd/%d", passedFd + i); }

}  // namespace

absl::Status runMountStep(const std::string& line, const std::vector<std::string>& argv,
                          const std::vector<int>& fds, const char* failure) {
  KLOG("SYSTEM: Executing %s", line);
  CommandResult run = runCommand(argv, fds);
  // The error keeps the run's status code; its message gains the failure prefix and the program's
  // output, which is where isBusy later looks for the word busy.
  if (run.error.ok()) return absl::OkStatus();
  return absl::Status(run.error.code(), absl::StrFormat("%s: %s, output: %s", failure,
                                                        run.error.message(), run.output));
}

absl::Status bindMountAt(const std::string& line, int from, int onto) {
  // `onto` is listed first, so it is descriptor index 0 and the target; `from` is index 1 and the
  // source.
  return runMountStep(line,
                      {"mount", "--no-canonicalize", "--bind", passedFdPath(1), passedFdPath(0)},
                      {onto, from}, "mount failed");
}

absl::Status remountReadOnly(int mountRoot, const std::string& where) {
  return runMountStep(absl::StrCat("mount -o remount,bind,ro ", where),
                      {"mount", "--no-canonicalize", "-o", "remount,bind,ro", passedFdPath()},
                      {mountRoot}, "remount failed");
}

absl::Status unmountAt(int parent, const std::string& name, const std::string& where) {
  return runMountStep(absl::StrCat("umount ", where),
                      {"umount", "--no-canonicalize", passedFdPath() + "/" + name}, {parent},
                      "umount failed");
}

absl::Status detachAt(int parent, const std::string& name, const std::string& where) {
  return runMountStep(absl::StrCat("umount --lazy ", where),
                      {"umount", "--no-canonicalize", "--lazy", passedFdPath() + "/" + name},
                      {parent}, "umount failed");
}

bool isBusy(const absl::Status& error) {
  // umount(8) says "target is busy" for EBUSY, also when the kernel found
  // a copy of the mount busy in another namespace.
  return !error.ok() && absl::StrContains(error.message(), "busy");
}

}  // namespace korvadel
