// The bind-mount manager: shares an application's data directory into a
// user's home by a bind mount, undoes it, and re-creates or undoes the
// mounts of every recorded share at start and stop.
#ifndef KORVADEL_SHARE_MOUNTER_H_
#define KORVADEL_SHARE_MOUNTER_H_

#include <string>

#include "absl/status/status.h"

namespace korvadel {

bool isMounted(const std::string& path);
absl::Status mountApp(const std::string& uid, const std::string& deployid);
absl::Status unmountApp(const std::string& uid, const std::string& deployid);
void restoreMounts();
void cleanupMounts();

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNTER_H_
