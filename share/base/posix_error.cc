/*
 * Builds a status from errno, with Abseil's code for it and strerror's text.
 */
#include "share/base/posix_error.h"

#include <cstring>

namespace korvadel {

absl::Status PosixError(const std::string& what, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err), what + ": " + strerror(err));
}

}  // namespace korvadel
