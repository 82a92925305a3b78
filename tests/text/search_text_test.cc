// The search text of an application row.
#include "share/text/search_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvadel {
namespace {

TEST(SearchText, JoinsLowerCasedTitleDeployIDAndPinyin) {
  struct Case {
    const char* name;
    std::string title;
    std::string deployID;
    std::string text;
  };
  // The text is four parts joined by '|': lower-cased title, lower-cased deploy ID, full pinyin
  // and initials. Pinyin comes from the title only. A title with no readings leaves the last two
  // parts empty, as in "notes|notes-1||". Bars inside a title or deploy ID are kept, so "A|B 中"
  // with "x|Y" gives six bar-separated pieces. A malformed byte becomes U+FFFD in the title part
  // but adds no reading.
  const Case cases[] = {
      {"chinese title, capital in deploy ID", "音乐", "Player-2", "音乐|player-2|yinle|yl"},
      {"no readings leaves two empty parts", "Notes", "notes-1", "notes|notes-1||"},
      {"latin letters yield no pinyin", "My相册", "album-3", "my相册|album-3|xiangce|xc"},
      {"blank, digits and point only in title", "数据 2.0", "d", "数据 2.0|d|shuju|sj"},
      {"word not read as a word", "银行", "b", "银行|b|yinxing|yx"},
      {"zhong before chong", "重庆", "c", "重庆|c|zhongqing|zq"},
      {"u umlaut written v", "绿色", "g", "绿色|g|lvse|ls"},
      {"initial is the first letter only", "中心", "z", "中心|z|zhongxin|zx"},
      {"no title", "", "x-6", "|x-6||"},
      {"nothing at all", "", "", "|||"},
      {"bars in title and deploy ID stay", "A|B 中", "x|Y", "a|b 中|x|y|zhong|z"},
      {"non-ascii capitals", "ÄPFEL Äpfel 苹果", "ÜBER-1", "äpfel äpfel 苹果|über-1|pingguo|pg"},
      {"greek and cyrillic", "ΣΟΦΙΑ ДОМ", "Ω", "σοφια дом|ω||"},
      {"malformed title byte", "A\xff音", "q", "a\uFFFD音|q|yin|y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildSearchText(c.title, c.deployID), c.text) << c.name;
  }
}

}  // namespace
}  // namespace korvadel
