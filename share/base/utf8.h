// Well-formed UTF-8, as the state file's JSON and the log keep it: an ID
// that is not would be changed on its way into either.
#ifndef KORVADEL_SHARE_BASE_UTF8_H_
#define KORVADEL_SHARE_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace korvadel {

// The character at the start of a text: its length in bytes and its code
// point; length 0 when no well-formed UTF-8 sequence starts there (the text
// is empty, or starts with a stray continuation byte, a cut sequence, an
// overlong form, a surrogate or a code point past U+10FFFF).
struct Utf8Char {
  size_t Length = 0;
  char32_t CodePoint = 0;
};

// Returns the character at the start of `text`, as above.
Utf8Char firstUtf8Char(std::string_view text);

// Returns whether all of `text` is well-formed UTF-8.
bool isWellFormedUtf8(std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_UTF8_H_
