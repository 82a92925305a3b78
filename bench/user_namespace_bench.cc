// The cost of the user namespace an owner-mapped share's mount is made
// with, in a process that holds a catalogue of 1,000 or 10,000
// applications (the package manager's answer, the list page's rows and
// their search texts), and with 128 MB more of touched memory, the
// service's peak at 10,000 applications and 16 connections. Beside it, a
// forked child that only exits, the way the namespace could otherwise be
// made: its cost grows with the process, the CLONE_VM child's should not.
// As root.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/titles.h"
#include "share/mount/id_map.h"
#include "share/mount/user_namespace.h"
#include "share/tov_helper.h"
#include "sys/package_manager.pb.h"

namespace korvadel::bench {
namespace {

namespace sys = ::cloud::nimbrel::apis::sys;

// What the process holds while it is measured.
struct Loaded {
  sys::QueryApplicationResponse answer;
  std::vector<AppInfo> rows;
  std::vector<char> ballast;
};

std::unique_ptr<Loaded> loaded;

void load(size_t apps, size_t ballastMb) {
  loaded = std::make_unique<Loaded>();
  const std::vector<std::string> titles = makeMixedTitles(apps);
  std::map<std::string, std::string> shared;
  for (size_t i = 0; i < apps; ++i) {
    sys::AppInfo* info = loaded->answer.add_info_list();
    info->set_appid(absl::StrCat("com.example.app", i));
    info->set_deploy_id(absl::StrCat("App-", i, "-d", i % 7));
    info->set_title(titles[i]);
    if (i % 10 == 0) shared.emplace(info->deploy_id(), "u1");
  }
  loaded->rows = buildAppRows(loaded->answer, shared);
  // Touched, so that its pages are the process's as a busy service's are.
  loaded->ballast.assign(ballastMb << 20, 1);
}

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * sysconf(_SC_PAGESIZE) / (1 << 20);
}

void BM_UserNamespace(benchmark::State& state) {
  load(state.range(0), state.range(1));
  const std::string uidMap = formatIdMap(*buildIdMap(1000, 0));
  const std::string gidMap = formatIdMap(*buildIdMap(1000, 0));
  for (auto _ : state) {
    absl::StatusOr<UniqueFd> ns = makeUserNamespace(uidMap, gidMap);
    if (!ns.ok()) {
      state.SkipWithError(std::string(ns.status().message()).c_str());
      break;
    }
  }
  state.counters["resident_mb"] = residentMb();
  loaded.reset();
}

void BM_ForkedChild(benchmark::State& state) {
  load(state.range(0), state.range(1));
  for (auto _ : state) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    waitpid(child, &status, 0);
  }
  state.counters["resident_mb"] = residentMb();
  loaded.reset();
}

BENCHMARK(BM_UserNamespace)
    ->ArgNames({"apps", "extra_mb"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 128})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForkedChild)
    ->ArgNames({"apps", "extra_mb"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 128})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvadel::bench

BENCHMARK_MAIN();
