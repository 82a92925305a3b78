// Unicode simple lower-casing of UTF-8 text.
#include "share/text/lower_case.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvadel {
namespace {

// Encodes a code point by range: one byte below 0x80, two below 0x800, three below 0x10000,
// otherwise four. For example, U+00C4 gives 0xC0|(0xC4>>6)=0xC3, then 0x80|(0xC4&0x3F)=0x84.
// Surrogates are encoded like any other three-byte value, which is why the caller skips them.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(LowerCase, MapsEachCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
  };
  // The malformed cases pin the replacement rule. A truncated lead and its continuation
  // ("\xe4\xb9") give one U+FFFD. An overlong pair gives two and an encoded surrogate gives three,
  // one per byte.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "Player-2 ABC xyz @[`{", "player-2 abc xyz @[`{"},
      {"latin-1", "ÄÖÜ ÀÉÎ Ñ", "äöü àéî ñ"},
      {"sharp s stays, capital sharp s lowers", "Straße ẞ", "straße ß"},
      {"dotted capital i to plain i", "İ", "i"},
      {"kelvin sign to k", "\u212A", "k"},
      {"sigma is never final form", "ΣΟΦΙΑΣ", "σοφιασ"},
      {"cyrillic", "ПРИВЕТ", "привет"},
      {"titlecase digraph", "ǅ Ǆ", "ǆ ǆ"},
      {"two bytes grow to three", "ȺȾ", "ⱥⱦ"},
      {"fullwidth", "ＡＢＣ", "ａｂｃ"},
      {"supplementary plane", "\U00010400", "\U00010428"},
      {"chinese, digits and marks unchanged", "音乐 2.0｜、", "音乐 2.0｜、"},
      {"already lower", "σ ä", "σ ä"},
      {"lone invalid byte", "A\xffZ", "a\uFFFDz"},
      {"truncated sequence is one replacement", "\xe4\xb9Z", "\uFFFDz"},
      {"overlong encoding", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "Ä\xc3", "ä\uFFFD"},
      {"runs of every kind in turn", "音A乐ÄB\xe4\xb9", "音a乐äb\uFFFD"},
      {"ideograph cut short at the end", "Z音\xe9\xbf", "z音\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowerCase(c.text), c.lower) << c.name;
    // The "Keep|" prefix checks that appendLowerCase adds after what the string already holds
    // instead of replacing it.
    std::string appended = "Keep|";
    appendLowerCase(c.text, appended);
    EXPECT_EQ(appended, "Keep|" + c.lower) << c.name;
  }
}

// Compares every code point with the simple lower-case mapping (field 13)
// of the Unicode Character Database, so the ASCII shortcut, the encoder and
// the library's mapping are all held to the standard's own data.
TEST(LowerCase, AgreesWithUnicodeDataForEveryCodePoint) {
  std::ifstream in(KORVADEL_UNICODE_DATA);
  ASSERT_TRUE(in) << "cannot read " << KORVADEL_UNICODE_DATA;
  // Every code point starts out mapped to itself, so those without a field-13 mapping are expected
  // unchanged.
  std::vector<char32_t> lower(0x110000);
  for (char32_t cp = 0; cp < lower.size(); ++cp) lower[cp] = cp;
  std::string line;
  int mappings = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream fs(line);
    for (std::string f; std::getline(fs, f, ';');) fields.push_back(f);
    // Lines with fewer than 14 fields, or with field 13 empty, carry no simple lower-case mapping
    // and leave the identity in place.
    if (fields.size() < 14 || fields[13].empty()) continue;
    lower[std::stoul(fields[0], nullptr, 16)] = std::stoul(fields[13], nullptr, 16);
    ++mappings;
  }
  // Guards against a file that opened but parsed to almost nothing, which would make every
  // identity comparison pass.
  ASSERT_GT(mappings, 1000);
  int wrong = 0;
  for (char32_t cp = 0; cp < lower.size(); ++cp) {
    // Surrogates cannot be valid UTF-8, so lowerCase would replace utf8's bytes instead of mapping
    // them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Every mismatch is counted, but only the first ten are reported, to keep the output short.
    if (lowerCase(utf8(cp)) != utf8(lower[cp]) && ++wrong <= 10) {
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<unsigned>(cp);
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace korvadel
