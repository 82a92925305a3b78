#include "share/text/search_text.h"

#include "share/text/lower_case.h"
#include "share/text/pinyin.h"
#include "share/text/pinyin_table.h"

namespace korvadel {

std::string buildSearchText(std::string_view title, std::string_view deployID) {
  // A character with a reading takes at least three UTF-8 bytes, so this
  // holds the pinyin of any title; lower-casing rarely changes a length.
  const std::size_t maxReadings = title.size() / 3;
  std::string text;
  text.reserve(title.size() + deployID.size() + 3 +
               maxReadings * (pinyin_table::maxReadingLength + 1));

  // Lower-casing part by part gives the same text as lower-casing the joined
  // whole: the bars and the readings (a-z) are their own lower case, and a
  // bar can never be part of a multi-byte sequence.
  appendLowerCase(title, text);
  text.push_back('|');
  appendLowerCase(deployID, text);
  text.push_back('|');
  appendFullPinyin(title, text);
  text.push_back('|');
  appendPinyinInitials(title, text);
  return text;
}

}  // namespace korvadel
