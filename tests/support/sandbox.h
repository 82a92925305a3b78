// A private world for one test process: the sandbox (tools/sandbox) with a
// fresh tmpfs over /tovapp and a network namespace with loopback up, so that
// tests run in parallel on the fixed paths and port 8080 without touching
// the host.
//
// It models the platform's mounts: the homes (/tovapp/run/home) are a
// shared mount, so that what is mounted in them travels as mount events to
// their peers, and the file manager runs in a mount namespace of its own,
// whose homes are such a peer and which sees a share only through that
// propagation. Everything else is private. The test's own namespace stands
// for the host; the service, started as a child, gets a namespace of its
// own made from it (ChildProcess::StartKorvadel).
#ifndef KORVADEL_TESTS_SUPPORT_SANDBOX_H_
#define KORVADEL_TESTS_SUPPORT_SANDBOX_H_

#include <sys/types.h>

#include "absl/status/status.h"
#include "tools/sandbox/sandbox.h"

namespace korvadel_test {

// Must run before the process starts any thread. Creates an empty /tovapp
// on the host if it is missing (the only change to the host), then unshares
// the mount and network namespaces, makes every mount private, mounts a
// tmpfs over /tovapp, makes the homes a shared mount (bound onto
// itself), starts the file manager's process, and brings up loopback.
absl::Status EnterSandbox();

// The process standing for the file manager, in its own mount namespace;
// -1 outside the sandbox. It ends with the test process.
pid_t FileManagerPid();

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SANDBOX_H_
