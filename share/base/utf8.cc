/*
 * Decodes one UTF-8 character by checking each byte against the ranges of well-formed sequences;
 * isWellFormedUtf8 steps through a text by those lengths until it ends or a character fails.
 */
#include "share/base/utf8.h"

namespace korvadel {

Utf8Char firstUtf8Char(std::string_view text) {
  // A read past the end gives 0, which no continuation range admits, so a cut sequence fails
  // instead of reading beyond the text.
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  // The second byte's range depends on the first: it is what rules out
  // overlong forms, surrogates and code points past U+10FFFF.
  auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xbf) {
    return byte(i) >= low && byte(i) <= high;
  };
  if (text.empty()) return {};
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  if (lead >= 0xc2 && lead <= 0xdf && continuation(1)) {
    return {2, static_cast<char32_t>((lead & 0x1f) << 6 | (byte(1) & 0x3f))};
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    // After E0 the second byte must be A0 or above, which rules out overlong forms; after ED it
    // must be 9F at most, which rules out surrogates.
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    if (continuation(1, low, high) && continuation(2)) {
      return {
          3, static_cast<char32_t>((lead & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f))};
    }
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // After F0 the second byte must be 90 or above, which rules out overlong forms; after F4 it
    // must be 8F at most, which rules out code points past U+10FFFF.
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    if (continuation(1, low, high) && continuation(2) && continuation(3)) {
      return {4, static_cast<char32_t>((lead & 0x07) << 18 | (byte(1) & 0x3f) << 12 |
                                       (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f))};
    }
  }
  return {};
}

bool isWellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = firstUtf8Char(text).Length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace korvadel
