// first_answer: how long the service takes from launch to its first answered
// request. Starts the program, asks GET /help every millisecond until the
// answer is 200, stops the program with SIGTERM and waits for it; again and
// again.
//
//   first_answer --runs 20 -- build-bench/share/korvadel
//
// The program's output goes to /dev/null. Prints the time of each run and a
// summary line, in milliseconds:
//   first_answer runs=20 mean_ms=41.2 stddev_ms=3.0 min_ms=37.9 median_ms=40.8 max_ms=49.1
// Exits 1 if a run gets no answer within --timeout or the program exits early.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/time/time.h"

ABSL_FLAG(int, runs, 20, "launches to time");
ABSL_FLAG(int, port, 8080, "the port the program serves on");
ABSL_FLAG(std::string, path, "/help", "the page to ask for");
ABSL_FLAG(absl::Duration, timeout, absl::Seconds(30), "longest wait for one answer");

namespace {

using Clock = std::chrono::steady_clock;

pid_t Launch(const std::vector<char*>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// True once GET path answers 200.
bool Answers(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(0, 200'000);
  client.set_read_timeout(5, 0);
  httplib::Result res = client.Get(path);
  return res && res->status == 200;
}

}  // namespace

int main(int argc, char* argv[]) {
  absl::SetProgramUsageMessage(
      "times launch to first answer: first_answer [flags] -- PROGRAM [ARGS]");
  std::vector<char*> args = absl::ParseCommandLine(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "first_answer: name the program to launch\n");
    return 2;
  }
  std::vector<char*> child(args.begin() + 1, args.end());
  child.push_back(nullptr);
  const int port = absl::GetFlag(FLAGS_port);
  const std::string path = absl::GetFlag(FLAGS_path);
  const auto timeout = absl::ToChronoNanoseconds(absl::GetFlag(FLAGS_timeout));

  // The port must be free, or the first "answer" comes from someone else.
  if (Answers(port, path)) {
    std::fprintf(stderr, "first_answer: port %d already answers\n", port);
    return 1;
  }

  std::vector<double> times_ms;
  const int runs = std::max(1, absl::GetFlag(FLAGS_runs));
  for (int run = 0; run < runs; ++run) {
    Clock::time_point t0 = Clock::now();
    pid_t pid = Launch(child);
    bool answered = false;
    while (Clock::now() - t0 < timeout) {
      if (Answers(port, path)) {
        answered = true;
        break;
      }
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::fprintf(stderr, "first_answer: run %d: the program exited with status %d\n", run,
                     status);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    if (!answered) {
      std::fprintf(stderr, "first_answer: run %d: no answer after %.0f ms\n", run, ms);
      return 1;
    }
    std::printf("run %d: %.1f ms\n", run, ms);
    times_ms.push_back(ms);
  }

  std::vector<double> sorted = times_ms;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0;
  for (double v : sorted) mean += v;
  mean /= sorted.size();
  double var = 0;
  for (double v : sorted) var += (v - mean) * (v - mean);
  double stddev = sorted.size() > 1 ? std::sqrt(var / (sorted.size() - 1)) : 0;
  std::printf(
      "first_answer runs=%zu mean_ms=%.1f stddev_ms=%.1f min_ms=%.1f median_ms=%.1f "
      "max_ms=%.1f\n",
      sorted.size(), mean, stddev, sorted.front(), sorted[sorted.size() / 2], sorted.back());
  return 0;
}
