// Cost of one search text: by kind of title, and by length of title.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/titles.h"
#include "share/text/search_text.h"

namespace korvadel::bench {
namespace {

void BM_SearchText(benchmark::State& state, TitleKind kind) {
  const std::vector<std::string> titles = makeTitles(1024, kind);
  std::size_t bytes = 0;
  for (const std::string& t : titles) bytes += t.size();

  std::size_t i = 0;
  const std::uint64_t allocsBefore = allocationCount();
  for (auto _ : state) {
    std::string text = buildSearchText(titles[i], "app-deploy-00042");
    benchmark::DoNotOptimize(text.data());
    i = (i + 1) % titles.size();
  }
  const double texts = static_cast<double>(state.iterations());
  state.counters["allocs_per_text"] = static_cast<double>(allocationCount() - allocsBefore) / texts;
  state.counters["title_bytes"] = static_cast<double>(bytes) / titles.size();
  state.SetBytesProcessed(static_cast<int64_t>(texts * bytes / titles.size()));
}

// One title of n characters, all Chinese or all Latin: the slope is the cost
// of one character, the rest is the fixed cost of a text.
void BM_SearchTextLength(benchmark::State& state, std::string_view character) {
  std::string title;
  for (int64_t i = 0; i < state.range(0); ++i) title.append(character);
  for (auto _ : state) {
    std::string text = buildSearchText(title, "app-1");
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["chars"] = static_cast<double>(state.range(0));
  state.SetComplexityN(state.range(0));
}

BENCHMARK_CAPTURE(BM_SearchTextLength, chinese, "音")
    ->RangeMultiplier(4)
    ->Range(1, 256)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_SearchTextLength, latin, "A")
    ->RangeMultiplier(4)
    ->Range(1, 256)
    ->Complexity(benchmark::oN);

BENCHMARK_CAPTURE(BM_SearchText, chinese, TitleKind::kChinese);
BENCHMARK_CAPTURE(BM_SearchText, latin, TitleKind::kLatin);
BENCHMARK_CAPTURE(BM_SearchText, mixed, TitleKind::kMixed);

}  // namespace
}  // namespace korvadel::bench
