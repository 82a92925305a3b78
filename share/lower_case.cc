#include "lower_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvadel {

void appendLowerCase(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  for (std::size_t i = 0; i < length;) {
    // Titles and deploy IDs are mostly ASCII, whose mapping is A-Z alone: a
    // run of it is copied whole and then mapped in place.
    if (s[i] < 0x80) {
      std::size_t end = i + 1;
      while (end < length && s[end] < 0x80) ++end;
      const std::size_t from = out.size();
      out.append(text.data() + i, end - i);
      for (std::size_t k = from; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      i = end;
      continue;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    char buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    out.append(buf, n);
  }
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLowerCase(text, out);
  return out;
}

}  // namespace korvadel
