// log_flood: how fast a flood of requests that any client can send at will
// (no sign-in, no gateway call) grows the service's log. Several threads
// each send distinct requests as fast as the service answers, on a
// keep-alive connection each, for a fixed time, while the log files' size
// is sampled once a second.
//
//   log_flood --threads 4 --seconds 20 --kinds cross-site
//
// Kinds (--kinds, a comma-separated list, or "all"), taken in turn:
//   cross-site  POST /mount with an Origin of another site, --header-bytes
//               long, and a distinct deploy ID: refused with 403
//   fetch-site  the same with a Sec-Fetch-Site value of --header-bytes
//   long-id     POST /mount with a distinct deploy ID of 300 bytes: refused
//               as longer than a path component may be
//   no-op       POST /unmount of a distinct 250-byte deploy ID that nobody
//               shares: a request that changes nothing
// Prints one line:
//   flood kinds=... threads=4 seconds=20 requests=N rps=R log_bytes=B
//     bytes_per_s=X first_s_bytes=F steady_bytes_per_s=S errors=E
// where steady_bytes_per_s is the growth per second after the first five
// seconds. The log is korvadel.log and its rotated files together.
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

ABSL_FLAG(std::string, host, "127.0.0.1", "service address");
ABSL_FLAG(int, port, 8080, "service port");
ABSL_FLAG(int, threads, 4, "client threads");
ABSL_FLAG(int, seconds, 20, "length of the flood");
ABSL_FLAG(int, header_bytes, 15000, "length of the cross-site header values");
ABSL_FLAG(std::string, kinds, "cross-site", "kinds of requests, comma-separated, or all");
ABSL_FLAG(std::string, log, "/tovapp/var/logs/korvadel.log", "the service's log file");

namespace {

using Clock = std::chrono::steady_clock;

// The log file and the files it has rotated into, together.
long long logBytes(const std::string& path) {
  long long total = 0;
  for (const std::string& name : {path, path + ".1", path + ".2", path + ".3"}) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

// A text of `bytes` bytes that begins with `distinct`.
std::string padded(const std::string& distinct, size_t bytes) {
  std::string text = distinct;
  if (text.size() < bytes) text.append(bytes - text.size(), 'x');
  return text;
}

struct Counts {
  std::atomic<long> requests{0};
  std::atomic<long> errors{0};
};

void flood(int thread, const std::vector<std::string>& kinds, Clock::time_point end,
           Counts& counts) {
  httplib::Client client(absl::GetFlag(FLAGS_host), absl::GetFlag(FLAGS_port));
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const size_t headerBytes = absl::GetFlag(FLAGS_header_bytes);
  const char* form = "application/x-www-form-urlencoded";
  for (long i = 0; Clock::now() < end; ++i) {
    const std::string& kind = kinds[(i + thread) % kinds.size()];
    const std::string id = std::to_string(thread) + "-" + std::to_string(i) + "-";
    httplib::Result res = [&] {
      if (kind == "cross-site") {
        return client.Post("/mount", {{"Origin", padded("http://" + id, headerBytes)}},
                           "deployid=flood-" + id, form);
      }
      if (kind == "fetch-site") {
        return client.Post("/mount", {{"Sec-Fetch-Site", padded(id, headerBytes)}},
                           "deployid=flood-" + id, form);
      }
      if (kind == "long-id") return client.Post("/mount", {}, "deployid=" + padded(id, 300), form);
      return client.Post("/unmount", {{"X-HC-User-ID", "flood"}}, "deployid=" + padded(id, 250),
                         form);
    }();
    ++counts.requests;
    if (!res) ++counts.errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetProgramUsageMessage("log_flood --threads 4 --seconds 20 --kinds cross-site");
  absl::ParseCommandLine(argc, argv);
  std::vector<std::string> kinds = absl::StrSplit(absl::GetFlag(FLAGS_kinds), ',');
  if (kinds == std::vector<std::string>{"all"}) {
    kinds = {"cross-site", "fetch-site", "long-id", "no-op"};
  }
  for (const std::string& kind : kinds) {
    if (kind != "cross-site" && kind != "fetch-site" && kind != "long-id" && kind != "no-op") {
      std::fprintf(stderr, "log_flood: unknown kind %s\n", kind.c_str());
      return 2;
    }
  }
  const std::string log = absl::GetFlag(FLAGS_log);
  const int seconds = absl::GetFlag(FLAGS_seconds);
  const int threads = absl::GetFlag(FLAGS_threads);

  Counts counts;
  const long long start = logBytes(log);
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back(flood, t, std::cref(kinds), end, std::ref(counts));
  }
  // The log's size at the end of each second.
  std::vector<long long> sizes;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(begin + std::chrono::seconds(s));
    sizes.push_back(logBytes(log) - start);
  }
  for (std::thread& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const long long grown = logBytes(log) - start;
  const int settle = seconds > 5 ? 5 : 0;
  const double steady =
      static_cast<double>(sizes.back() - (settle ? sizes[settle - 1] : 0)) / (seconds - settle);
  std::printf(
      "flood kinds=%s threads=%d seconds=%d requests=%ld rps=%.0f log_bytes=%lld "
      "bytes_per_s=%.0f first_s_bytes=%lld steady_bytes_per_s=%.0f errors=%ld\n",
      absl::StrJoin(kinds, ",").c_str(), threads, seconds, counts.requests.load(),
      counts.requests / elapsed, grown, grown / elapsed, sizes.front(), steady,
      counts.errors.load());
  return counts.errors > 0 ? 1 : 0;
}
