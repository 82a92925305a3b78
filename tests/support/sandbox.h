// A private world for one test process: its own mount namespace with a fresh
// tmpfs over /tovapp, and its own network namespace with loopback up, so that
// tests run in parallel on the fixed paths and port 8080 without touching
// the host.
#ifndef KORVADEL_TESTS_SUPPORT_SANDBOX_H_
#define KORVADEL_TESTS_SUPPORT_SANDBOX_H_

#include "absl/status/status.h"

namespace korvadel_test {

// Must run before the process starts any thread. Creates an empty /tovapp
// on the host if it is missing (the only change to the host), then unshares
// the mount and network namespaces, makes every mount private, mounts a
// tmpfs over /tovapp and brings up loopback.
absl::Status EnterSandbox();

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SANDBOX_H_
