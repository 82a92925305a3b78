// query_loop: the floor under the list page. Makes nothing but the package
// manager's QueryApplication call, as the service does for every GET "/",
// from a number of threads over the one gateway handle, and reports the
// throughput and the latency percentiles of the calls.
//
//   query_loop --user bench --concurrency 16 --duration 10s [--warmup 2s]
//
// Runs where the service would: the certificates and the gateway socket are
// the fixed platform paths under /tovapp (or TOVAPP_API_GATEWAY_ADDRESS).
// Prints one line of key=value pairs, times in milliseconds:
//   floor c=16 requests=51234 errors=0 apps=1000 rps=5123.4
//     mean_ms=3.1 p50_ms=2.9 p90_ms=4.2 p99_ms=7.5 max_ms=21.0
// Exits 1 if the gateway cannot be reached or any call failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/time/time.h"
#include "sys/package_manager.pb.h"
#include "tov-sdk/call_context.h"
#include "tov-sdk/gateway.h"

ABSL_FLAG(std::string, user, "c", "user ID sent as x-hc-user-id");
ABSL_FLAG(int, concurrency, 1, "threads, each with one call in flight");
ABSL_FLAG(absl::Duration, duration, absl::Seconds(10), "how long to measure");
ABSL_FLAG(absl::Duration, warmup, absl::Seconds(2),
          "how long to call before measuring (not counted)");

namespace {

using Clock = std::chrono::steady_clock;
namespace sys = ::cloud::nimbrel::apis::sys;

struct ThreadResult {
  std::vector<double> latencies_ms;
  long errors = 0;
  int apps = 0;
  std::string first_error;
};

// The percentile by the nearest-rank rule on sorted data.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p / 100.0 * sorted.size());
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char* argv[]) {
  absl::SetProgramUsageMessage("calls QueryApplication in a loop and reports latencies");
  absl::ParseCommandLine(argc, argv);
  const int concurrency = std::max(1, absl::GetFlag(FLAGS_concurrency));
  const auto duration = absl::ToChronoNanoseconds(absl::GetFlag(FLAGS_duration));
  const auto warmup = absl::ToChronoNanoseconds(absl::GetFlag(FLAGS_warmup));

  // The same handle as the service's: one connection shared by all threads.
  auto gateway =
      tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(std::chrono::seconds(30)));
  if (!gateway.ok()) {
    std::fprintf(stderr, "query_loop: gateway: %s\n", gateway.status().ToString().c_str());
    return 1;
  }
  tov::APIGateway& api = **gateway;
  const tov::CallContext ctx = tov::CallContext::Background().WithOutgoingMetadata(
      "x-hc-user-id", absl::GetFlag(FLAGS_user));

  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
  const Clock::time_point measure_from = start + warmup;
  const Clock::time_point measure_until = measure_from + duration;

  std::vector<ThreadResult> results(concurrency);
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] {
      ThreadResult& mine = results[i];
      std::this_thread::sleep_until(start);
      for (;;) {
        Clock::time_point t0 = Clock::now();
        if (t0 >= measure_until) break;
        absl::StatusOr<sys::QueryApplicationResponse> answer =
            api.PkgManager->QueryApplication(ctx, sys::QueryApplicationRequest{});
        Clock::time_point t1 = Clock::now();
        // Like wrk, count a call by when it started.
        if (t0 < measure_from) continue;
        if (!answer.ok()) {
          if (mine.errors++ == 0) mine.first_error = answer.status().ToString();
          continue;
        }
        mine.apps = answer->info_list_size();
        mine.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The calls that started last finished after measure_until; the window is
  // measured from the first start to the last finish.
  const double window_s = std::chrono::duration<double>(Clock::now() - measure_from).count();

  std::vector<double> all;
  long errors = 0;
  int apps = 0;
  std::string first_error;
  for (ThreadResult& r : results) {
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    errors += r.errors;
    apps = std::max(apps, r.apps);
    if (first_error.empty()) first_error = r.first_error;
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;

  std::printf(
      "floor c=%d requests=%zu errors=%ld apps=%d rps=%.1f mean_ms=%.3f "
      "p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
      concurrency, all.size(), errors, apps, all.size() / window_s,
      all.empty() ? 0.0 : sum / all.size(), Percentile(all, 50), Percentile(all, 90),
      Percentile(all, 99), all.empty() ? 0.0 : all.back());
  if (errors > 0) {
    std::fprintf(stderr, "query_loop: %ld calls failed, the first: %s\n", errors,
                 first_error.c_str());
    return 1;
  }
  return 0;
}
