// Cost of one search text by kind of title, per byte of title.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "search_text.h"
#include "titles.h"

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
  state.counters["allocs_per_text"] =
      static_cast<double>(allocationCount() - allocsBefore) / texts;
  state.counters["title_bytes"] = static_cast<double>(bytes) / titles.size();
  state.SetBytesProcessed(static_cast<int64_t>(texts * bytes / titles.size()));
}

BENCHMARK_CAPTURE(BM_SearchText, chinese, TitleKind::kChinese);
BENCHMARK_CAPTURE(BM_SearchText, latin, TitleKind::kLatin);
BENCHMARK_CAPTURE(BM_SearchText, mixed, TitleKind::kMixed);

}  // namespace
}  // namespace korvadel::bench
