#include "lower_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvadel {

void appendLowerCase(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  for (std::size_t i = 0; i < length;) {
    // Titles and deploy IDs are mostly ASCII; its mapping is A-Z alone.
    if (char c = text[i]; static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++i;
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
