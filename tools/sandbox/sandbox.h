// A sandbox standing in for the platform's mounts: a mount namespace of this
// process's own in which /tovapp is the sandbox's (a fresh tmpfs, or a folder
// of the host bound over it), every mount is private, and optionally the
// homes (/tovapp/run/home) are a shared mount, a network namespace has only
// loopback, and a process in a mount namespace of its own stands for the
// platform's file manager.
//
// The tests enter it in-process; korvadel-sandbox enters it and runs a
// command there, for script/server and the HTTP benchmarks.
//
// The root and the homes are where the service looks for them
// (platformRoot and homesRoot of share/base/settings.h).
#ifndef KORVADEL_TOOLS_SANDBOX_SANDBOX_H_
#define KORVADEL_TOOLS_SANDBOX_SANDBOX_H_

#include <sys/types.h>

#include <string>

#include "absl/status/statusor.h"

namespace korvadel {

struct SandboxOptions {
  // The host folder bound (with the mounts below it) over /tovapp; empty
  // for a fresh tmpfs, which starts with an empty /tovapp/run/home.
  std::string TovappFolder;
  // Whether the homes are a shared mount, so that what is mounted in them
  // travels as mount events to their peers. Over a tmpfs they become one
  // of their own. Over a host folder they are a peer of the host's homes
  // mount (TovappFolder + "/run/home", which must be a mount point there,
  // made shared), so the host sees each mount made in them.
  bool SharedHomes = false;
  // Whether the sandbox gets a network namespace of its own, with
  // loopback up and no other interface.
  bool Network = false;
  // Whether a process standing for the file manager is started: it waits
  // in a mount namespace made from the sandbox's, whose homes are a peer
  // of the sandbox's and every other mount a private copy. Needs
  // SharedHomes.
  bool FileManager = false;
};

// What enterSandbox started.
struct Sandbox {
  // The file manager's process, or -1 without one. It ends when the thread
  // that entered the sandbox ends (with the process, for its main thread).
  pid_t FileManager = -1;
};

// Moves this process into the sandbox that `options` describe. Must run
// before the process starts any thread. The only change to the host: an
// empty /tovapp is made there when missing. Errors: InvalidArgument for
// FileManager without SharedHomes; FailedPrecondition when the host's
// homes are not a mount point; otherwise the failing step's error, naming
// its object ("mount tmpfs on /tovapp: Operation not permitted").
absl::StatusOr<Sandbox> enterSandbox(const SandboxOptions& options);

}  // namespace korvadel

#endif  // KORVADEL_TOOLS_SANDBOX_SANDBOX_H_
