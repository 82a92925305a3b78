// share_cycle: the latency of sharing and unsharing through HTTP. Shares
// one deploy ID with POST /mount, unshares it with POST /unmount, and so on
// over the given deploy IDs in turn, one request at a time on one keep-alive
// connection, as a user clicking would.
//
//   share_cycle --user bench --cycles 300 --home /tovapp/run/home app1 app2 ...
//
// After each answer it checks, outside the timed part, that the share's
// folder is mounted (after a share) or no longer mounted (after an unshare),
// so a cycle that answered but did nothing counts as an error.
// Prints one line per request kind, times in milliseconds:
//   mount requests=300 errors=0 mean_ms=4.2 p50_ms=4.0 p90_ms=5.1 p99_ms=8.3 max_ms=12.0
// Exits 1 if any request failed.
//
// With --toggle it shares each deploy ID once, untimed, and then times the
// read-only toggle instead: POST /readonly with readonly=1 and then 0, each
// answer checked against the share's mount flags, printing the lines
// "readonly" and "writable". A toggle puts a new mount in place of the old
// one, so it costs several commands.
//
// With --direct it makes no request: it runs the two commands the service
// runs for a share, `mount --no-canonicalize --bind` and `umount
// --no-canonicalize`, itself on the same folders, and prints the lines
// "mount_cmd" and "umount_cmd": what a share costs below HTTP, the state
// file and the checks.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"

ABSL_FLAG(std::string, host, "127.0.0.1", "service address");
ABSL_FLAG(int, port, 8080, "service port");
ABSL_FLAG(std::string, user, "c", "user ID sent as X-HC-User-ID");
ABSL_FLAG(int, cycles, 300, "share-and-unshare cycles to time");
ABSL_FLAG(int, warmup, 10, "cycles before timing (not counted)");
ABSL_FLAG(std::string, home, "/tovapp/run/home", "the users' homes");
ABSL_FLAG(bool, toggle, false, "time POST /readonly both ways instead of share and unshare");
ABSL_FLAG(bool, direct, false, "run mount and umount directly instead of asking over HTTP");
ABSL_FLAG(std::string, appvar, "/tovapp/run/appvar", "the applications' data folders (--direct)");

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Series {
  std::vector<double> latencies_ms;
  long errors = 0;
  std::string first_error;

  void Fail(const std::string& why) {
    if (errors++ == 0) first_error = why;
  }
};

// True when `path` is the mount point of a line of /proc/self/mounts. The
// paths here hold no blanks, so the table's escaping does not matter.
bool IsMounted(const std::string& path) {
  std::ifstream table("/proc/self/mounts");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    fields >> device >> mount_point;
    if (mount_point == path) return true;
  }
  return false;
}

// True when the mount at `path` in /proc/self/mountinfo is read-only.
bool IsReadOnly(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, options;
    fields >> id >> parent >> device >> root >> mount_point >> options;
    if (mount_point == path) return options.rfind("ro", 0) == 0;
  }
  return false;
}

// Runs the program with its output thrown away; the error text, or "" when
// it exited with status 0.
std::string Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return argv[0] + ": " + std::strerror(err);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return argv[0] + ": exit status " + std::to_string(status);
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p / 100.0 * sorted.size());
  return sorted[std::min(rank, sorted.size() - 1)];
}

void Report(const char* name, Series& s) {
  std::sort(s.latencies_ms.begin(), s.latencies_ms.end());
  double sum = 0;
  for (double v : s.latencies_ms) sum += v;
  const std::vector<double>& l = s.latencies_ms;
  std::printf(
      "%s requests=%zu errors=%ld mean_ms=%.3f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f "
      "max_ms=%.3f\n",
      name, l.size(), s.errors, l.empty() ? 0.0 : sum / l.size(), Percentile(l, 50),
      Percentile(l, 90), Percentile(l, 99), l.empty() ? 0.0 : l.back());
  if (s.errors > 0) {
    std::fprintf(stderr, "share_cycle: %s: %ld failed, the first: %s\n", name, s.errors,
                 s.first_error.c_str());
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  absl::SetProgramUsageMessage(
      "times POST /mount and POST /unmount cycles: share_cycle [flags] DEPLOYID...");
  std::vector<char*> args = absl::ParseCommandLine(argc, argv);
  std::vector<std::string> deploy_ids(args.begin() + 1, args.end());
  if (deploy_ids.empty()) {
    std::fprintf(stderr, "share_cycle: name at least one deploy ID\n");
    return 2;
  }
  const std::string user = absl::GetFlag(FLAGS_user);
  const std::string share_root = absl::GetFlag(FLAGS_home) + "/" + user + "/Korvadel/";

  httplib::Client client(absl::GetFlag(FLAGS_host), absl::GetFlag(FLAGS_port));
  client.set_keep_alive(true);
  // A browser sends a small form at once; without this the body waits for
  // the ACK of the headers, which the server delays by some 40 ms.
  client.set_tcp_nodelay(true);
  client.set_read_timeout(60, 0);
  const httplib::Headers headers = {{"X-HC-User-ID", user}};

  const bool direct = absl::GetFlag(FLAGS_direct);
  const std::string appvar = absl::GetFlag(FLAGS_appvar) + "/";
  if (direct) {
    mkdir((absl::GetFlag(FLAGS_home) + "/" + user).c_str(), 0755);
    mkdir(share_root.c_str(), 0755);
  }

  Series mounts, unmounts;
  const bool toggle = absl::GetFlag(FLAGS_toggle);
  if (toggle) {
    for (const std::string& id : deploy_ids) {
      client.Post("/mount", headers, httplib::Params{{"deployid", id}});
    }
  }
  const int warmup = std::max(0, absl::GetFlag(FLAGS_warmup));
  const int total = warmup + std::max(0, absl::GetFlag(FLAGS_cycles));
  for (int i = 0; i < total; ++i) {
    const std::string& id = deploy_ids[i % deploy_ids.size()];
    const std::string target = share_root + id;
    const bool timed = i >= warmup;
    for (bool share : {true, false}) {
      Series& series = share ? mounts : unmounts;
      if (direct) {
        if (share) mkdir(target.c_str(), 0755);
        Clock::time_point t0 = Clock::now();
        std::string failed =
            share ? Run({"mount", "--no-canonicalize", "--bind", appvar + id, target})
                  : Run({"umount", "--no-canonicalize", target});
        Clock::time_point t1 = Clock::now();
        if (!timed) continue;
        if (!failed.empty()) {
          series.Fail(id + ": " + failed);
          continue;
        }
        series.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        continue;
      }
      httplib::Params form = {{"deployid", id}};
      if (toggle) form.emplace("readonly", share ? "1" : "0");
      const char* path = toggle ? "/readonly" : share ? "/mount" : "/unmount";
      Clock::time_point t0 = Clock::now();
      httplib::Result res = client.Post(path, headers, form);
      Clock::time_point t1 = Clock::now();
      if (!timed) continue;
      // Success is the redirect back to the list; a failure renders the list
      // page with the cause in its banner.
      if (!res) {
        series.Fail(id + ": " + httplib::to_string(res.error()));
        continue;
      }
      if (res->status != 302) {
        series.Fail(id + ": status " + std::to_string(res->status));
        continue;
      }
      if (toggle) {
        if (IsReadOnly(target) != share) {
          series.Fail(target + (share ? " is not read-only" : " is still read-only"));
          continue;
        }
      } else if (IsMounted(target) != share) {
        series.Fail(target + (share ? " is not mounted after sharing"
                                    : " is still mounted after unsharing"));
        continue;
      }
      series.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  Report(direct ? "mount_cmd" : toggle ? "readonly" : "mount", mounts);
  Report(direct ? "umount_cmd" : toggle ? "writable" : "unmount", unmounts);
  return mounts.errors + unmounts.errors > 0 ? 1 : 0;
}
