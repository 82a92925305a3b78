// Request values in log lines: control characters cannot start a line of
// their own, bytes that are no UTF-8 show as escapes, a backslash cannot
// pass for an escape, and ordinary IDs are written as they are.
#include "share/log/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace korvadel {
namespace {

TEST(EscapeControls, WritesControlCharactersAsEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ordinary id", "app-1.deploy_2", "app-1.deploy_2"},
      {"chinese and blanks", "用户 甲", "用户 甲"},
      // A text that holds "\n" itself must not read as a line break.
      {"backslash doubled", "a\\nb", "a\\\\nb"},
      {"an ID that imitates an escaped line", "x\\n2026/01/01 00:00:00 handlers.cc:1: AUDIT",
       "x\\\\n2026/01/01 00:00:00 handlers.cc:1: AUDIT"},
      {"a backslash before a real newline", "\\\n", "\\\\\\n"},
      {"newline", "x\n2026/01/01 00:00:00 handlers.cc:1: AUDIT: forged",
       "x\\n2026/01/01 00:00:00 handlers.cc:1: AUDIT: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 and DEL", std::string("a\0b\x1b[31m\x7f", 9), "a\\x00b\\x1b[31m\\x7f"},
      {"C1 next line", "a\xc2\x85z", "a\\u0085z"},
      {"U+00A0 is no control", "a\xc2\xa0z", "a\xc2\xa0z"},
      {"lone C2 at the end", "a\xc2", "a\\xc2"},
      // Viewers break lines at these, or reorder what follows them, so a
      // value could show a line that is not there.
      {"line separator", "a\u2028z", "a\\u2028z"},
      {"paragraph separator", "a\u2029z", "a\\u2029z"},
      {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"neighbours pass", "\u2027\u202f\u2065\u206a\u2013", "\u2027\u202f\u2065\u206a\u2013"},
      {"bidirectional marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"their neighbours pass", "\u200d\u2010\u061b\u061d", "\u200d\u2010\u061b\u061d"},
      // Bytes that are no UTF-8: read as Latin-1 or an 8-bit code, 0x85 is
      // a newline and 0x9B an escape sequence's start.
      {"raw 0x85 and 0x9B", "x\x85y\x9b[31m", "x\\x85y\\x9b[31m"},
      {"cut sequence at the end", "a\xe2\x80", "a\\xe2\\x80"},
      {"cut sequence before ASCII", "\xe2\x80z", "\\xe2\\x80z"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong newline in three bytes", "\xe0\x80\x8a", "\\xe0\\x80\\x8a"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"four-byte character passes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // One-to-one: an escaped text escaped again is another text.
      {"escapes escaped again", "a\\x85\\u2028", "a\\\\x85\\\\u2028"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvadel
