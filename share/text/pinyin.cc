/*
 * Decodes UTF-8 text character by character and looks each one up in the two-level pinyin table.
 * The three public functions share forEachReading and differ only in whether they collect each
 * reading, append it whole, or append its first letter.
 */
#include "share/text/pinyin.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "share/text/pinyin_table.h"

namespace korvadel {

namespace t = pinyin_table;

namespace {

// Calls fn(reading) for each character of `text` that has a reading.
template <typename Fn>
void forEachReading(std::string_view text, Fn fn) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  for (std::size_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);  // negative for a malformed sequence
    // U8_NEXT has already moved i past a malformed sequence, so skipping it leaves no gap and
    // cannot loop.
    if (c < 0) continue;
    if (std::string_view r = pinyinReading(static_cast<char32_t>(c)); !r.empty()) {
      fn(r);
    }
  }
}

}  // namespace

std::string_view pinyinReading(char32_t cp) {
  if (cp >= t::codePointLimit) return {};
  // For example, cp 0x4E00 gives page index 0x4E and slot 0x00.
  std::uint16_t n = t::readingOf[t::pageOf[cp >> t::pageBits]][cp & (t::pageSize - 1)];
  if (n == 0) return {};
  // n is 1 + the syllable's number, so syllable n - 1 spans syllableStart[n - 1] up to
  // syllableStart[n].
  std::uint16_t begin = t::syllableStart[n - 1];
  return {t::syllableText + begin, std::size_t{t::syllableStart[n]} - begin};
}

std::vector<std::string_view> convertPinyin(std::string_view text) {
  std::vector<std::string_view> readings;
  forEachReading(text, [&](std::string_view r) { readings.push_back(r); });
  return readings;
}

void appendFullPinyin(std::string_view text, std::string& out) {
  forEachReading(text, [&](std::string_view r) { out.append(r); });
}

void appendPinyinInitials(std::string_view text, std::string& out) {
  // front() never sees an empty view, since forEachReading passes only non-empty readings.
  forEachReading(text, [&](std::string_view r) { out.push_back(r.front()); });
}

}  // namespace korvadel
