// The log line layout and its newline rule.
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "log.h"

namespace korvadel {
namespace {

TEST(LogLine, Layout) {
  // The zone is set to UTC, and tzset rereads it, so the stamp formatted from when matches the
  // expected text on any machine; the change holds for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  time_t when = 1797390245;  // 2026/12/16 03:04:05 UTC
  struct Case {
    const char* name;
    std::string file;
    std::string message;
    std::string want;
  } cases[] = {
      {"base name and line", "/src/share/mounter.cc", "hello",
       "2026/12/16 03:04:05 mounter.cc:42: hello\n"},
      {"newline only added when missing", "a/b.cc", "out\n", "2026/12/16 03:04:05 b.cc:42: out\n"},
      {"multi-line message keeps its lines", "b.cc", "x\ny\n", "2026/12/16 03:04:05 b.cc:42: x\ny\n"},
      {"empty message", "b.cc", "", "2026/12/16 03:04:05 b.cc:42: \n"},
      {"before configuration: no file and line", "", "early", "2026/12/16 03:04:05 early\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(when, c.file, 42, c.message), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvadel
