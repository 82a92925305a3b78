/*
 * Makes deterministic titles with a multiply-add generator: makeTitle draws a length, then picks
 * characters from kHan or words from kWords, each pick advancing the one Lcg passed by reference.
 * Each public function seeds its own Lcg with a fixed value, so the same count and kind always
 * give the same list, and no call affects another.
 */
#include "bench/titles.h"

#include <array>
#include <string_view>

namespace korvadel::bench {
namespace {

// Common characters of application names, each three bytes in UTF-8.
constexpr std::string_view kHan =
    "音乐相册数据银行重庆绿色中心文件管理下载视频照片笔记云盘备份同步邮件日历天气"
    "地图播放器浏览安全设置系统监控网络存储家庭影院智能助手办公文档表格阅读翻译"
    "健康运动记账购物新闻直播游戏相机录音扫描打印时钟计算器通讯录聊天会议工具";
constexpr std::array<std::string_view, 16> kWords = {
    "Home",     "Assistant", "Photo", "Sync",   "Cloud", "Media",  "Server", "Notes",
    "Jellyfin", "Nextcloud", "Git",   "Backup", "DNS",   "Player", "Docs",   "Monitor"};

struct Lcg {
  std::uint64_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the state's top 31 bits, then takes the remainder, so bound must be nonzero; for
    // example, bound 7 gives 0 to 6.
    return static_cast<std::uint32_t>(state >> 33) % bound;
  }
};

void appendHan(Lcg& rng, std::size_t chars, std::string& out) {
  // n counts characters, not bytes, so the substring at pick times three is always one whole
  // three-byte character.
  const std::size_t n = kHan.size() / 3;
  for (std::size_t i = 0; i < chars; ++i) out.append(kHan.substr(rng.next(n) * 3, 3));
}

void appendWord(Lcg& rng, std::string& out) {
  if (!out.empty()) out.push_back(' ');
  out.append(kWords[rng.next(kWords.size())]);
}

std::string makeTitle(Lcg& rng, TitleKind kind) {
  std::string title;
  switch (kind) {
    case TitleKind::kChinese:  // 2 to 8 characters: 音乐, 家庭影院助手
      appendHan(rng, 2 + rng.next(7), title);
      break;
    case TitleKind::kLatin:  // one to three words: Home Assistant
      for (std::uint32_t i = 0, n = 1 + rng.next(3); i < n; ++i) appendWord(rng, title);
      break;
    case TitleKind::kMixed:  // a word and 2 to 5 characters: Jellyfin 影院
      appendWord(rng, title);
      if (rng.next(2)) title.push_back(' ');
      appendHan(rng, 2 + rng.next(4), title);
      if (rng.next(3) == 0) title.append(" 2.0");
      break;
  }
  return title;
}

}  // namespace

std::vector<std::string> makeTitles(std::size_t count, TitleKind kind) {
  Lcg rng{42};
  std::vector<std::string> titles;
  titles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) titles.push_back(makeTitle(rng, kind));
  return titles;
}

std::vector<std::string> makeMixedTitles(std::size_t count) {
  constexpr TitleKind kKinds[] = {TitleKind::kChinese, TitleKind::kLatin, TitleKind::kMixed};
  Lcg rng{7};
  std::vector<std::string> titles;
  titles.reserve(count);
  // The index, not the generator, picks the kind: titles 0 and 3 are Chinese, 1 and 4 Latin, 2 and
  // 5 mixed.
  for (std::size_t i = 0; i < count; ++i) titles.push_back(makeTitle(rng, kKinds[i % 3]));
  return titles;
}

}  // namespace korvadel::bench
