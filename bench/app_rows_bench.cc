// Cost of building the list page's rows from one answer of the package
// manager, and how it grows with the number of applications.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/alloc_counter.h"
#include "bench/titles.h"
#include "share/tov_helper.h"
#include "sys/package_manager.pb.h"

namespace korvadel::bench {
namespace {

namespace sys = ::cloud::nimbrel::apis::sys;

// One package-manager answer with its shared-app map, built once so the timed loop measures only
// row building.
struct Catalogue {
  sys::QueryApplicationResponse answer;
  std::map<std::string, std::string> sharedApps;  // every tenth deploy ID
  // Summed over all titles so the average title size per row can be reported next to the cost.
  std::size_t titleBytes = 0;
};

Catalogue makeCatalogue(std::size_t count) {
  Catalogue c;
  const std::vector<std::string> titles = makeMixedTitles(count);
  for (std::size_t i = 0; i < count; ++i) {
    sys::AppInfo* info = c.answer.add_info_list();
    info->set_appid(absl::StrCat("com.example.app", i));
    // The deploy ID is made distinct per row; e.g. i = 12 gives "App-12-d5".
    info->set_deploy_id(absl::StrCat("App-", i, "-d", i % 7));
    info->set_title(titles[i]);
    info->set_status(sys::AppStatus::Installed);
    c.titleBytes += titles[i].size();
    // Rows 0, 10, 20 and so on are marked shared, so 1000 apps give 100 shared entries.
    if (i % 10 == 0) c.sharedApps.emplace(info->deploy_id(), "u1");
  }
  return c;
}

void BM_BuildAppRows(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const Catalogue c = makeCatalogue(count);

  // Read after makeCatalogue, so the setup's allocations stay out of allocs_per_row.
  const std::uint64_t allocsBefore = allocationCount();
  for (auto _ : state) {
    std::vector<AppInfo> rows = buildAppRows(c.answer, c.sharedApps);
    benchmark::DoNotOptimize(rows.data());
  }
  // E.g. 50 iterations of 1000 rows with 150000 allocations gives 3 allocations per row.
  const double rows = static_cast<double>(state.iterations()) * count;
  state.counters["allocs_per_row"] = static_cast<double>(allocationCount() - allocsBefore) / rows;
  state.counters["title_bytes_per_row"] = static_cast<double>(c.titleBytes) / count;
  // The rate counter multiplies count by the iterations and divides by the elapsed time.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_BuildAppRows)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace korvadel::bench
