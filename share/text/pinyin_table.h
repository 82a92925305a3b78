// The pinyin table: one tone-less reading per Chinese character, generated
// at build time by tools/pinyin/gen_pinyin_table.py (see pinyin_table.cmake)
// from Debian's go-pinyin dictionary and Unihan's kMandarin field.
//
// Layout: a two-level index over code points below codePointLimit.
// pageOf[cp >> pageBits] names a page of readingOf; page 0 is all zeros
// and stands for every page without a reading. readingOf[page][cp & mask]
// is 0 for no reading, else 1 + the syllable's number, and syllable i is the
// text syllableText[syllableStart[i] .. syllableStart[i + 1]).
// Read it through pinyinReading (pinyin.h) rather than directly.
#ifndef KORVADEL_SHARE_TEXT_PINYIN_TABLE_H_
#define KORVADEL_SHARE_TEXT_PINYIN_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace korvadel::pinyin_table {

inline constexpr int pageBits = 8;
inline constexpr std::size_t pageSize = std::size_t{1} << pageBits;
// Code points at or above this have no reading (the table ends in plane 3).
inline constexpr char32_t codePointLimit = 0x40000;
// No syllable is longer ("zhuang"); the generator refuses a table that has one.
inline constexpr std::size_t maxReadingLength = 6;

// How many code points have a reading.
extern const std::size_t kEntryCount;

extern const char syllableText[];
extern const std::uint16_t syllableStart[];
extern const std::uint16_t pageOf[codePointLimit >> pageBits];
extern const std::uint16_t readingOf[][pageSize];

}  // namespace korvadel::pinyin_table

#endif  // KORVADEL_SHARE_TEXT_PINYIN_TABLE_H_
