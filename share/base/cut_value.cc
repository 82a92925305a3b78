#include "share/base/cut_value.h"

#include "absl/strings/str_format.h"
#include "share/base/service_limits.h"

namespace korvadel {
namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string cutValue(std::string_view value) {
  if (value.size() <= maxLoggedValueBytes) return std::string(value);
  // Back to the start of the character the cut falls in: at most three
  // continuation bytes. A value that is no UTF-8 there is cut where it is.
  size_t start = maxLoggedValueBytes;
  while (start > 0 && maxLoggedValueBytes - start < 3 && isContinuationByte(value[start])) {
    --start;
  }
  const size_t keep = isContinuationByte(value[start]) ? maxLoggedValueBytes : start;
  return absl::StrFormat("%s...(cut, %d bytes)", value.substr(0, keep), value.size());
}

}  // namespace korvadel
