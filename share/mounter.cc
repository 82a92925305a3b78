#include "mounter.h"

// Placeholder until the mount manager lands.
namespace korvadel {
bool isMounted(const std::string&) { return false; }
absl::Status mountApp(const std::string&, const std::string&) {
  return absl::UnimplementedError("mounting is not built yet");
}
absl::Status unmountApp(const std::string&, const std::string&) {
  return absl::UnimplementedError("unmounting is not built yet");
}
void restoreMounts() {}
void cleanupMounts() {}
}  // namespace korvadel
