#include "share/text/lower_case.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvadel {

void appendLowerCase(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  // Bytes that pass unchanged are appended in runs, [run, i), when a
  // character that changes (or the end) is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < length;) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') {
        out.append(text.data() + run, i - run);
        out.push_back(static_cast<char>(b - 'A' + 'a'));
        run = i + 1;
      }
      ++i;
      continue;
    }
    // U+3000 to U+9FFF (CJK marks, kana, ideographs: most of a Chinese
    // title) have no case. Their well-formed three-byte sequences, lead
    // bytes E3 to E9, pass without being decoded.
    if (b >= 0xE3 && b <= 0xE9 && i + 2 < length && (s[i + 1] & 0xC0) == 0x80 &&
        (s[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    const UChar32 lower = u_tolower(c);
    // A malformed sequence also decodes as U+FFFD, and must be replaced.
    if (lower == c && c != 0xFFFD) continue;
    out.append(text.data() + run, start - run);
    char buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);
    out.append(buf, n);
    run = i;
  }
  out.append(text.data() + run, length - run);
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLowerCase(text, out);
  return out;
}

}  // namespace korvadel
