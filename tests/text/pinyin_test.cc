// The generated pinyin table and the converter that reads it.
#include "share/text/pinyin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "share/text/pinyin_table.h"

namespace korvadel {
namespace {

// A reading is plain when it is 1 to maxReadingLength bytes of the letters a to z only. This rules
// out tone marks and a written ü, which the table spells as v.
bool isPlainReading(std::string_view r) {
  if (r.empty() || r.size() > pinyin_table::maxReadingLength) return false;
  for (char c : r) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Scans every code point, so a generator that drops or garbles entries, or
// a lookup that reads the wrong page, shows here.
TEST(PinyinTable, CoversEnoughCodePointsWithPlainReadings) {
  std::size_t count = 0;
  // Every lookup that yields a reading must be plain.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string_view r = pinyinReading(cp);
    if (r.empty()) continue;
    ++count;
    ASSERT_TRUE(isPlainReading(r)) << "U+" << std::hex << std::uppercase
                                   << static_cast<unsigned>(cp) << " reads \"" << r << '"';
  }
  // The count of non-empty lookups must equal the generated entry count, so no entry is
  // unreachable and no code point outside the table returns a reading.
  EXPECT_EQ(count, pinyin_table::kEntryCount);
  // A floor independent of the generated constant, so a generator that drops entries cannot also
  // lower the expected count.
  EXPECT_GE(count, 41400u);
  // Records the count as a property in the test's results.
  RecordProperty("pinyin_table_entries", static_cast<int>(count));
}

TEST(PinyinTable, FirstReadingWithoutTone) {
  struct Case {
    const char* name;
    char32_t cp;
    std::string_view reading;
  };
  // For characters with several readings, the first one without its tone is expected (乐 gives le,
  // 重 gives zhong). ü is written v, and a syllabic n or m stands alone. Non-Han characters and
  // values past U+10FFFF, up to 0xFFFFFFFF, give an empty view.
  const Case cases[] = {
      {"yin", U'音', "yin"},
      {"le before yue", U'乐', "le"},
      {"xiang", U'相', "xiang"},
      {"ce", U'册', "ce"},
      {"shu", U'数', "shu"},
      {"ju", U'据', "ju"},
      {"yin rising tone", U'银', "yin"},
      {"xing before hang", U'行', "xing"},
      {"zhong before chong", U'重', "zhong"},
      {"qing", U'庆', "qing"},
      {"u umlaut with tone as v", U'绿', "lv"},
      {"u umlaut with tone before e", U'略', "lve"},
      {"u umlaut without tone as v", U'女', "nv"},
      {"se", U'色', "se"},
      {"zhong", U'中', "zhong"},
      {"xin", U'心', "xin"},
      {"n with acute", U'嗯', "n"},
      {"m with acute", U'呣', "m"},
      {"ideographic zero", U'\u3007', "ling"},
      {"extension A", U'\u3400', "qiu"},
      {"extension B", U'\U00020000', "he"},
      {"compatibility ideograph", U'\U0002F835', "hui"},
      {"private use", U'\uE815', "ye"},
      {"last entry", U'\U00030EDE', "biang"},
      {"latin", U'A', ""},
      {"digit", U'7', ""},
      {"blank", U' ', ""},
      {"fullwidth comma", U'，', ""},
      {"ideographic full stop", U'。', ""},
      {"kana", U'あ', ""},
      {"hangul", U'한', ""},
      {"emoji", U'\U0001F600', ""},
      {"last code point", U'\U0010FFFF', ""},
      {"beyond unicode", static_cast<char32_t>(0x110000), ""},
      {"far beyond unicode", static_cast<char32_t>(0xFFFFFFFF), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pinyinReading(c.cp), c.reading) << c.name;
  }
}

TEST(PinyinConverter, ReadsEachCharacterByItself) {
  using Readings = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string text;
    Readings readings;
    std::string full;
    std::string initials;
  };
  // Characters without a reading are dropped without leaving a gap. The full form joins the
  // readings, and the initials keep only each reading's first letter, so zhong gives z. In the
  // malformed case, \xff and the truncated tail add nothing, while the complete three-byte
  // sequence between them adds its reading.
  const Case cases[] = {
      {"empty", "", {}, "", ""},
      {"latin only", "Notes", {}, "", ""},
      {"word read per character", "银行", {"yin", "xing"}, "yinxing", "yx"},
      {"initial is one letter", "中心", {"zhong", "xin"}, "zhongxin", "zx"},
      {"latin leaves no gap", "My相册", {"xiang", "ce"}, "xiangce", "xc"},
      {"digits and blanks leave no gap", "数 2.0 据", {"shu", "ju"}, "shuju", "sj"},
      {"four-byte character", "\U00020000音", {"he", "yin"}, "heyin", "hy"},
      {"malformed bytes yield nothing", "\xff音\xe4\xb9\x80\xe4\xb9", {"yin", "fu"}, "yinfu", "yf"},
      {"surrogate encoded in utf-8", "\xed\xa0\x80乐", {"le"}, "le", "l"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convertPinyin(c.text), c.readings) << c.name;
    // The prefix checks that both append functions add to what is already in the string instead of
    // overwriting it.
    std::string full = "prefix";
    appendFullPinyin(c.text, full);
    EXPECT_EQ(full, "prefix" + c.full) << c.name;
    std::string initials = "prefix";
    appendPinyinInitials(c.text, initials);
    EXPECT_EQ(initials, "prefix" + c.initials) << c.name;
  }
}

}  // namespace
}  // namespace korvadel
