// The search texts kept between list pages.
#include "share/text/search_text_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "share/text/search_text.h"

namespace korvadel {
namespace {

TEST(SearchTextCache, GivesWhatBuildSearchTextGivesFirstAndAfter) {
  SearchTextCache cache(1 << 20);
  // The two halves of each pair join to the same bytes: the title and the
  // deploy ID are told apart.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"音乐", "Player-2"}, {"音乐P", "layer-2"}, {"", "x"}, {"x", ""},
      {"A|B", "c"},         {"A", "B|c"},         {"", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [title, deployID] : rows) {
      EXPECT_EQ(cache.get(title, deployID), buildSearchText(title, deployID))
          << title << " / " << deployID << " round " << round;
    }
  }
}

TEST(SearchTextCache, StaysWithinItsBudget) {
  const std::size_t budget = 4096;
  SearchTextCache cache(budget);
  for (int i = 0; i < 500; ++i) {
    const std::string deployID = "app-" + std::to_string(i);
    ASSERT_EQ(cache.get("相册", deployID), buildSearchText("相册", deployID));
    ASSERT_LE(cache.bytes(), budget);
  }
  EXPECT_GT(cache.bytes(), 0u);
  // A text past the whole budget is given, not kept.
  const std::string longTitle(budget, 'T');
  EXPECT_EQ(cache.get(longTitle, "big"), buildSearchText(longTitle, "big"));
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(SearchTextCache, ManyThreadsAtOnce) {
  SearchTextCache cache(16 << 10);  // small, so that it also empties meanwhile
  std::vector<std::thread> threads;
  std::vector<int> wrong(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string deployID = "app-" + std::to_string((i * 7 + t) % 300);
        if (cache.get("音乐 Player", deployID) != buildSearchText("音乐 Player", deployID)) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace korvadel
