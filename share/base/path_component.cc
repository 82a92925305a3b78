/*
 * Checks that an ID can be one path component and is well-formed UTF-8, and otherwise returns
 * InvalidArgument naming the ID, cut and C-escaped.
 */
#include "share/base/path_component.h"

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "share/base/cut_value.h"
#include "share/base/service_limits.h"
#include "share/base/utf8.h"

namespace korvadel {

absl::Status checkPathComponent(const char* what, const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.size() > maxIdBytes ||
      id.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("invalid %s \"%s\": must be a single path component of at most %d bytes",
                        what, absl::CHexEscape(cutValue(id)), maxIdBytes));
  }
  if (!isWellFormedUtf8(id)) {
    return absl::InvalidArgumentError(absl::StrFormat("invalid %s \"%s\": not well-formed UTF-8",
                                                      what, absl::CHexEscape(cutValue(id))));
  }
  return absl::OkStatus();
}

}  // namespace korvadel
