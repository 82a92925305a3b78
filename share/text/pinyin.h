// The pinyin converter: Chinese characters to tone-less Hanyu Pinyin, one
// reading per character, looked up in the generated table (pinyin_table.h).
#ifndef KORVADEL_SHARE_TEXT_PINYIN_H_
#define KORVADEL_SHARE_TEXT_PINYIN_H_

#include <string>
#include <string_view>
#include <vector>

namespace korvadel {

// Returns the reading of code point `cp`: a non-empty run of a-z of at most
// pinyin_table::maxReadingLength letters, pointing into static storage.
// Returns an empty view when the table has no entry for `cp`. Constant time.
std::string_view pinyinReading(char32_t cp);

// Returns the readings of `text`'s characters in order, one for each
// character that has one; every other character (and every byte that is not
// well-formed UTF-8) yields nothing, leaving no gap. Each character is read
// by itself, never by its neighbours.
std::vector<std::string_view> convertPinyin(std::string_view text);

// Append the readings that convertPinyin(text) returns, joined without a
// separator ("yinle" for 音乐), or only their first letters ("yl"), to `out`.
// Neither allocates beyond growing `out`.
void appendFullPinyin(std::string_view text, std::string& out);
void appendPinyinInitials(std::string_view text, std::string& out);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_TEXT_PINYIN_H_
