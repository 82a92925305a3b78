/*
 * Enters the platform-like sandbox and keeps the file manager's pid that entering it returns.
 */
#include "tests/support/sandbox.h"

namespace korvadel_test {
namespace {

// Stays -1 unless EnterSandbox succeeds.
pid_t fileManager = -1;

}  // namespace

pid_t FileManagerPid() { return fileManager; }

absl::Status EnterSandbox() {
  korvadel::SandboxOptions options;
  options.SharedHomes = true;
  options.Network = true;
  options.FileManager = true;
  absl::StatusOr<korvadel::Sandbox> entered = korvadel::enterSandbox(options);
  if (!entered.ok()) return entered.status();
  fileManager = entered->FileManager;
  return absl::OkStatus();
}

}  // namespace korvadel_test
