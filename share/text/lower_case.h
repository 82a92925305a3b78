// Lower-casing of UTF-8 text by the Unicode simple lower-case mapping: each
// character maps to exactly one character (Latin, Greek, Cyrillic and the
// other cased scripts; everything uncased stays as it is).
#ifndef KORVADEL_SHARE_TEXT_LOWER_CASE_H_
#define KORVADEL_SHARE_TEXT_LOWER_CASE_H_

#include <string>
#include <string_view>

namespace korvadel {

// Appends `text` to `out` with every character replaced by its simple
// lower-case mapping. Each malformed UTF-8 sequence is appended as U+FFFD, so
// `out` gains only well-formed UTF-8. Allocates only when `out` must grow;
// the result is usually as long as `text` (a few letters grow from two bytes
// to three, an ill-formed byte grows to three).
void appendLowerCase(std::string_view text, std::string& out);

// Returns `text` lower-cased as appendLowerCase does.
std::string lowerCase(std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_TEXT_LOWER_CASE_H_
