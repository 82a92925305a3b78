// The log line layout, its escaping and newline rule, the size bound of the
// log file, and the limit on lines a client can have written at will.
#include "share/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "share/base/service_limits.h"
#include "share/log/log_file.h"
#include "share/log/log_limit.h"

namespace korvadel {
namespace {

namespace fs = std::filesystem;

TEST(logLine, Layout) {
  setenv("TZ", "UTC", 1);
  tzset();
  time_t when = 1797390245;  // 2026/12/16 03:04:05 UTC
  const std::string kStamp = "2026/12/16 03:04:05 ";
  const std::string kLong(maxLogLineBytes, 'x');
  struct Case {
    const char* name;
    std::string file;
    std::string message;
    std::string want;
  } cases[] = {
      {"base name and line", "/src/share/mounter.cc", "hello", kStamp + "mounter.cc:42: hello\n"},
      {"newline only added when missing", "a/b.cc", "out\n", kStamp + "b.cc:42: out\n"},
      {"newlines inside a message are escaped", "b.cc", "x\ny\n", kStamp + "b.cc:42: x\\ny\n"},
      {"only one final newline ends the line", "b.cc", "x\n\n", kStamp + "b.cc:42: x\\n\n"},
      {"forged line", "b.cc", "x\n2026/01/01 00:00:00 b.cc:1: AUDIT: forged",
       kStamp + "b.cc:42: x\\n2026/01/01 00:00:00 b.cc:1: AUDIT: forged\n"},
      {"controls, separators and bidi", "b.cc", "a\r\x1b\xc2\x85\u2028\u202e\u2066z",
       kStamp + "b.cc:42: a\\r\\x1b\\u0085\\u2028\\u202e\\u2066z\n"},
      {"empty message", "b.cc", "", kStamp + "b.cc:42: \n"},
      {"before configuration: no file and line", "", "early\x1b", kStamp + "early\\x1b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(when, c.file, 42, c.message), c.want) << c.name;
  }

  // A line that would pass the bound is cut and says how long it was, so
  // no one line can hold more than its share of the file.
  std::string cut = formatLogLine(when, "b.cc", 42, kLong);
  EXPECT_LE(cut.size(), maxLogLineBytes);
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_NE(cut.find(absl::StrFormat("...(cut, %d bytes)\n", kLong.size())), std::string::npos)
      << cut.substr(cut.size() - 100);
  // Escapes make a message longer; the bound holds for the escaped text.
  std::string controls = formatLogLine(when, "b.cc", 42, std::string(maxLogLineBytes, '\x01'));
  EXPECT_LE(controls.size(), maxLogLineBytes);
  EXPECT_EQ(controls.find('\x01'), std::string::npos);
}

TEST(LogRateLimit, WritesEveryDistinctLineUpToABudgetAndNoRepeatWithinTheInterval) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  const std::chrono::milliseconds kMs(1);
  // Each step offers `line` of `kind` at t0 + `at`; the budget is three
  // lines of a kind a second.
  struct Step {
    const char* name;
    const char* kind;
    const char* line;
    std::chrono::milliseconds at;
    bool written;
    uint64_t suppressedBefore;  // reported with a written line
  } steps[] = {
      {"first line of a kind", "refusal", "a", 0 * kMs, true, 0},
      {"the same line at once", "refusal", "a", 1 * kMs, false, 0},
      {"another line of the kind", "refusal", "b", 2 * kMs, true, 1},
      {"the first line again, no longer the last", "refusal", "a", 3 * kMs, true, 0},
      {"past the budget", "refusal", "c", 4 * kMs, false, 0},
      {"another kind has a budget of its own", "audit", "c", 5 * kMs, true, 0},
      {"the other kind repeats", "audit", "c", 900 * kMs, false, 0},
      {"still past the budget", "refusal", "d", 999 * kMs, false, 0},
      {"a new interval, a new budget", "refusal", "d", 1000 * kMs, true, 2},
      {"a repeat of a line written an interval ago", "refusal", "d", 2000 * kMs, true, 0},
      {"the other kind reports its count", "audit", "c", 5001 * kMs, true, 1},
  };
  LogRateLimit limit(std::chrono::seconds(1), 3);
  for (const Step& s : steps) {
    std::optional<uint64_t> admitted = limit.admit(s.kind, s.line, t0 + s.at);
    EXPECT_EQ(admitted.has_value(), s.written) << s.name;
    if (admitted) {
      EXPECT_EQ(*admitted, s.suppressedBefore) << s.name;
    }
  }
}

// The end of a burst is told even when no line of its kind follows: once
// the interval has passed since the last one written, or at the stop.
TEST(LogRateLimit, LeftOutCountsAreTakenOnceOverdueOrAtTheEnd) {
  using Clock = std::chrono::steady_clock;
  using Counts = std::vector<std::pair<std::string, uint64_t>>;
  const Clock::time_point t0 = Clock::now();
  const std::chrono::milliseconds kMs(1);
  LogRateLimit limit(std::chrono::seconds(1), 3);
  for (int i = 0; i < 4; ++i) limit.admit("refusal", "same", t0 + i * kMs);
  limit.admit("audit", "same", t0 + 500 * kMs);
  limit.admit("audit", "same", t0 + 600 * kMs);
  EXPECT_EQ(limit.takeLeftOut(t0 + 999 * kMs), Counts{});
  EXPECT_EQ(limit.takeLeftOut(t0 + 1000 * kMs), (Counts{{"refusal", 3}}));
  EXPECT_EQ(limit.takeLeftOut(t0 + 1100 * kMs), Counts{});  // taken once
  EXPECT_EQ(limit.takeLeftOut(t0 + 1100 * kMs, /*all=*/true), (Counts{{"audit", 1}}));
  // Taken counts are not reported again with the next written line.
  EXPECT_EQ(limit.admit("refusal", "same", t0 + 2000 * kMs), std::optional<uint64_t>(0));
}

// The whole of a file and its lines.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LinesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogFile, RotatesBySizeSoTheFilesOnDiskStayUnderTheCeiling) {
  char dirTemplate[] = "/tmp/korvadel-log-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/korvadel.log";
  // A file an earlier run left past the bound is rotated, not grown.
  std::ofstream(path) << std::string(logFileBytes + 100, 'o') << "\n";
  ASSERT_TRUE(openLogFile(path).ok());

  // Every line also goes to standard output; this one is not wanted here.
  int savedStdout = dup(STDOUT_FILENO);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  const std::string filler(900, 'f');
  const uintmax_t ceiling = (logFilesKept + 1) * logFileBytes;
  uintmax_t written = 0;
  for (int i = 0; written < 2 * ceiling; ++i) {
    logLine(__FILE__, __LINE__, absl::StrFormat("line %d %s", i, filler));
    written += 950;
  }
  logLine(__FILE__, __LINE__, "the newest line");
  dup2(savedStdout, STDOUT_FILENO);
  close(devNull);
  close(savedStdout);

  uintmax_t total = 0;
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename());
    total += entry.file_size();
    EXPECT_LE(entry.file_size(), logFileBytes) << entry.path();
  }
  EXPECT_LE(total, ceiling);
  std::set<std::string> want = {"korvadel.log"};
  for (int i = 1; i <= logFilesKept; ++i) want.insert("korvadel.log." + std::to_string(i));
  EXPECT_EQ(names, want);
  std::vector<std::string> newest = LinesOf(path);
  ASSERT_FALSE(newest.empty());
  EXPECT_NE(newest.back().find("log_test.cc:"), std::string::npos) << newest.back();
  EXPECT_NE(newest.back().find(": the newest line"), std::string::npos) << newest.back();
  // Every file is whole lines: rotation never cuts one.
  const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cc:\d+: .*)");
  for (const std::string& name : want) {
    for (const std::string& line : LinesOf(dir + "/" + name)) {
      ASSERT_TRUE(std::regex_match(line, kLine)) << name << ": " << line.substr(0, 80);
    }
  }
  fs::remove_all(dir);
}

// A link at a log file's name is never followed, and a rotation stays in the
// folder the log was opened in, whatever now lies at its path.
TEST(LogFile, NeverFollowsALinkAndRotatesInTheFolderItOpened) {
  char dirTemplate[] = "/tmp/korvadel-log-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/logs/korvadel.log";
  fs::create_directories(dir + "/logs");
  std::ofstream(dir + "/victim") << "kept\n";

  fs::create_symlink(dir + "/victim", path);
  absl::StatusOr<LogFile> linked = LogFile::open(path, 100, 1);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.status().message(), "open " + path + ": Too many levels of symbolic links");
  fs::remove(path);

  absl::StatusOr<LogFile> file = LogFile::open(path, 100, 1);
  ASSERT_TRUE(file.ok()) << file.status();
  ASSERT_TRUE(file->append(std::string(60, 'a') + "\n").ok());
  // The folder is moved away and another, holding a link at the log's name,
  // takes its path: the rotation shifts and opens the files of the moved
  // folder.
  fs::rename(dir + "/logs", dir + "/moved");
  fs::create_directories(dir + "/logs");
  fs::create_symlink(dir + "/victim", path);
  ASSERT_TRUE(file->append(std::string(60, 'b') + "\n").ok());
  EXPECT_EQ(ReadWhole(dir + "/moved/korvadel.log.1"), std::string(60, 'a') + "\n");
  EXPECT_EQ(ReadWhole(dir + "/moved/korvadel.log"), std::string(60, 'b') + "\n");
  EXPECT_EQ(ReadWhole(dir + "/victim"), "kept\n");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(path + ".1"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvadel
