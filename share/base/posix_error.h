// Turns an errno value into a status; the one place where that happens.
#ifndef KORVADEL_SHARE_BASE_POSIX_ERROR_H_
#define KORVADEL_SHARE_BASE_POSIX_ERROR_H_

#include <string>

#include "absl/status/status.h"

namespace korvadel {

// Returns a status whose code follows `err` and whose message is
// "<what>: <strerror(err)>", as in "open /tovapp/var/x: Permission denied".
absl::Status PosixError(const std::string& what, int err);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_POSIX_ERROR_H_
