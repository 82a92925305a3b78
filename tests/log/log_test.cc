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
#include <thread>
#include <vector>

#include "share/base/cut_value.h"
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
  // Nor is an escape cut in two: half of a doubled backslash before the
  // mark would read as another escape.
  for (size_t shift = 0; shift < 6; ++shift) {
    std::string message = std::string(shift, 'a') + std::string(maxLogLineBytes, '\\');
    std::string line = formatLogLine(when, "b.cc", 42, message);
    const size_t mark = line.find("...(cut, ");
    ASSERT_NE(mark, std::string::npos);
    const size_t from = line.find(": ") + 2 + shift;
    EXPECT_EQ((mark - from) % 2, 0u) << "shift " << shift;
    std::string hexes = formatLogLine(
        when, "b.cc", 42, std::string(shift, 'a') + std::string(maxLogLineBytes, '\x01'));
    EXPECT_EQ((hexes.find("...(cut, ") - from) % 4, 0u) << "shift " << shift;
  }
}

// A client's value in a line: cut to a fixed length, with its whole length
// noted, never inside a character.
TEST(cutValue, CutsLongValuesAndSaysHowLongTheyWere) {
  const std::string k200(200, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short, as it is", "photos", "photos"},
      {"200 bytes, as it is", k200, k200},
      {"201 bytes", k200 + "b", k200 + "...(cut, 201 bytes)"},
      {"a 16 KB header value", std::string(15000, 'o'),
       std::string(200, 'o') + "...(cut, 15000 bytes)"},
      // "用" is three bytes: the cut falls inside one, which goes whole.
      {"not inside a character", std::string(199, 'a') + "用户",
       std::string(199, 'a') + "...(cut, 205 bytes)"},
      {"bytes that are no UTF-8 are cut where they are", std::string(300, '\x80'),
       std::string(200, '\x80') + "...(cut, 300 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutValue(c.in), c.want) << c.name;
  }
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kMs(1);
// A fixed start for the limit's clock: the tests give every moment.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

TEST(LogRateLimit, SpendsOneBudgetOfBytesAcrossKindsAndLeavesOutRepeats) {
  // Each step offers a line of `bytes` at kT0 + `at`; the budget is 1,000
  // bytes a second, of which 2,000 can be saved up.
  struct Step {
    const char* name;
    const char* kind;
    const char* line;
    uint64_t bytes;
    std::chrono::milliseconds at;
    bool written;
  } steps[] = {
      {"first line, from the saved budget", "refusal", "a", 500, 0 * kMs, true},
      {"the same line at once", "refusal", "a", 500, 1 * kMs, false},
      {"another line of the kind", "refusal", "b", 500, 2 * kMs, true},
      {"another kind spends the same budget", "audit", "c", 1000, 3 * kMs, true},
      {"past the budget, whatever the kind", "cross-site", "d", 100, 4 * kMs, false},
      {"the budget grows back with time", "cross-site", "d", 100, 150 * kMs, true},
      {"a line longer than what has grown back", "refusal", "e", 300, 200 * kMs, false},
      {"the first line again, no longer the last", "refusal", "a", 40, 200 * kMs, true},
      {"a repeat of a line written an interval ago", "cross-site", "d", 100, 1150 * kMs, true},
      // Ten quiet seconds save 2,000 bytes, not 10,000.
      {"a quiet log saves up to its cap", "refusal", "f", 2000, 12000 * kMs, true},
      {"and no more", "refusal", "g", 10, 12000 * kMs, false},
  };
  LogRateLimit limit(std::chrono::seconds(1), 1000, 2000);
  for (const Step& s : steps) {
    EXPECT_EQ(limit.admit(s.kind, s.line, s.bytes, kT0 + s.at), s.written) << s.name;
  }
}

// The heaviest flood: distinct lines as fast as they come, of every kind at
// once. What is written stays within the budget a second and the saved
// budget, and the budget is spent, not wasted.
TEST(LogRateLimit, AFloodWritesItsBudgetAndNoMore) {
  const uint64_t kPerSecond = 3072, kSaved = 16384;
  LogRateLimit limit(std::chrono::seconds(1), kPerSecond, kSaved);
  const char* kinds[] = {"cross-site", "refusal", "audit"};
  uint64_t written = 0;
  // 20 s of 1,000 lines a second, each a different 450 bytes.
  for (int i = 0; i < 20000; ++i) {
    if (limit.admit(kinds[i % 3], std::to_string(i), 450, kT0 + i * kMs)) written += 450;
  }
  EXPECT_LE(written, kSaved + 20 * kPerSecond);
  EXPECT_GE(written, kSaved + 20 * kPerSecond - 2 * 450);
}

// What was left out is told once an interval per kind, never with another
// line, and at the stop; what the counts cost comes out of the budget.
TEST(LogRateLimit, LeftOutCountsAreTakenOnceOverdueOrAtTheEnd) {
  using Counts = std::vector<std::pair<std::string, uint64_t>>;
  LogRateLimit limit(std::chrono::seconds(1), 1000, 1000);
  for (int i = 0; i < 4; ++i) limit.admit("refusal", "same", 10, kT0 + i * kMs);
  limit.admit("audit", "same", 10, kT0 + 500 * kMs);
  limit.admit("audit", "same", 10, kT0 + 600 * kMs);
  // The first line of "refusal" left out came at 1 ms.
  EXPECT_EQ(limit.takeLeftOut(kT0 + 1000 * kMs), Counts{});
  EXPECT_EQ(limit.takeLeftOut(kT0 + 1001 * kMs), (Counts{{"refusal", 3}}));
  EXPECT_EQ(limit.takeLeftOut(kT0 + 1100 * kMs), Counts{});  // taken once
  EXPECT_EQ(limit.takeLeftOut(kT0 + 1100 * kMs, /*all=*/true), (Counts{{"audit", 1}}));
  // Every kind due at once, in one order.
  limit.admit("refusal", "same", 10, kT0 + 1200 * kMs);
  limit.admit("refusal", "same", 10, kT0 + 1201 * kMs);
  limit.admit("audit", "same", 10, kT0 + 1202 * kMs);
  EXPECT_EQ(limit.takeLeftOut(kT0 + 5000 * kMs), (Counts{{"audit", 1}, {"refusal", 1}}));

  // Count lines are written whatever the budget holds; the debt is paid
  // back before the next limited line.
  limit.spend(1500, kT0 + 10000 * kMs);
  EXPECT_FALSE(limit.admit("audit", "x", 100, kT0 + 10500 * kMs));
  EXPECT_TRUE(limit.admit("audit", "y", 100, kT0 + 10700 * kMs));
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

// A request's audit line, held until the request shows whether it acts:
// whatever the request's thread logs next comes after it, and it is
// written once. Checked in the log file, as an admin reads it.
TEST(HeldLine, ComesBeforeWhatItsThreadLogsAndIsWrittenOnce) {
  char dirTemplate[] = "/tmp/korvadel-held-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string path = std::string(dirTemplate) + "/korvadel.log";
  ASSERT_TRUE(openLogFile(path).ok());
  int savedStdout = dup(STDOUT_FILENO);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  {
    // A request that runs a command: its audit line goes first, once,
    // and settling it afterwards writes nothing more.
    HeldLine audit(__FILE__, __LINE__, "AUDIT: acting");
    std::thread other([] { logLine(__FILE__, __LINE__, "another thread's line"); });
    other.join();
    logLine(__FILE__, __LINE__, "SYSTEM: Executing mount");
    logLine(__FILE__, __LINE__, "SYSTEM: Executing umount");
    EXPECT_TRUE(audit.settleLimited("held test"));
  }
  {
    // One that changes a record: written when asked, before the change.
    HeldLine audit(__FILE__, __LINE__, "AUDIT: recording");
    audit.write();
    audit.write();
    logLine(__FILE__, __LINE__, "after the record");
  }
  {
    // One that did nothing is offered to the limit; a line logged after
    // it was settled no longer writes it.
    HeldLine audit(__FILE__, __LINE__, "AUDIT: idle");
    EXPECT_FALSE(audit.settleLimited("held test"));
    logLine(__FILE__, __LINE__, "after the idle request");
  }
  {
    // One whose request ended some other way still leaves its line.
    HeldLine audit(__FILE__, __LINE__, "AUDIT: ended early");
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(devNull);
  close(savedStdout);

  std::vector<std::string> messages;
  for (const std::string& line : LinesOf(path)) {
    messages.push_back(line.substr(line.find(": ") + 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "another thread's line", "AUDIT: acting", "SYSTEM: Executing mount",
                          "SYSTEM: Executing umount", "AUDIT: recording", "after the record",
                          "AUDIT: idle", "after the idle request", "AUDIT: ended early"}));
  fs::remove_all(dirTemplate);
}

}  // namespace
}  // namespace korvadel
