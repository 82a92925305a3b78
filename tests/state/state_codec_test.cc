// The share state file's text form: the exact layout encoding writes, and
// what decoding accepts.
#include "share/state/state_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvadel {
namespace {

using Shares = std::map<std::string, std::string>;

TEST(ShareStateCodec, EncodesTheFileLayoutByteForByte) {
  struct Case {
    const char* name;
    Shares shares;
    std::string want;
  } cases[] = {
      {"empty", {}, "{}"},
      {"one", {{"app-1", "alice"}}, "{\n  \"app-1\": \"alice\"\n}"},
      {"byte order",
       {{"b", "1"}, {"B", "2"}, {"a", "3"}},
       "{\n  \"B\": \"2\",\n  \"a\": \"3\",\n  \"b\": \"1\"\n}"},
      {"quote and backslash", {{"a\"b\\c", "u"}}, "{\n  \"a\\\"b\\\\c\": \"u\"\n}"},
      {"named control escapes", {{"k", "\b\f\n\r\t"}}, "{\n  \"k\": \"\\b\\f\\n\\r\\t\"\n}"},
      {"other controls",
       {{"k", std::string("\x01\x1f\x00", 3)}},
       "{\n  \"k\": \"\\u0001\\u001f\\u0000\"\n}"},
      {"html specials", {{"<a>&", "x"}}, "{\n  \"\\u003ca\\u003e\\u0026\": \"x\"\n}"},
      {"line and paragraph separators",
       {{"k", "\u2028\u2029"}},
       "{\n  \"k\": \"\\u2028\\u2029\"\n}"},
      {"non-ASCII unchanged", {{"音乐", "用户é"}}, "{\n  \"音乐\": \"用户é\"\n}"},
      {"invalid UTF-8 bytes",
       {{"k", "a\xff\xc3(b\xed\xa0\x80"}},
       "{\n  \"k\": \"a\\ufffd\\ufffd(b\\ufffd\\ufffd\\ufffd\"\n}"},
      {"DEL unchanged", {{"k", "\x7f"}}, "{\n  \"k\": \"\x7f\"\n}"},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure names its row.
    EXPECT_EQ(encodeShareState(c.shares), c.want) << c.name;
  }
}

// A failed decode may still fill the map: a number member fails, yet the string member beside it
// is kept. "null" and "{}" both succeed with nothing, while every other top-level value fails.
TEST(ShareStateCodec, Decodes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Shares want;
  } cases[] = {
      {"standard layout", "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}", true, {{"a", "1"}, {"b", "2"}}},
      {"other layout and order",
       " {\"b\":\"2\",\t\"a\" : \"1\"}\n",
       true,
       {{"a", "1"}, {"b", "2"}}},
      {"escapes", "{\"\\u003cx\\u003e\": \"\\u00e9\\n\"}", true, {{"<x>", "é\n"}}},
      {"later duplicate wins", "{\"a\": \"1\", \"a\": \"2\"}", true, {{"a", "2"}}},
      {"null", "null", true, {}},
      {"empty object", "{}", true, {}},
      {"null member is skipped", "{\"a\": null, \"b\": \"2\"}", true, {{"b", "2"}}},
      {"number member fails, strings kept", "{\"a\": 1, \"b\": \"2\"}", false, {{"b", "2"}}},
      {"empty file", "", false, {}},
      {"not JSON", "{\"a\": ", false, {}},
      {"array", "[\"a\"]", false, {}},
      {"string", "\"a\"", false, {}},
      {"number", "3", false, {}},
      {"true", "true", false, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty map, so got holds only what that text adds.
    Shares got;
    absl::Status status = decodeShareState(c.text, got);
    EXPECT_EQ(status.ok(), c.ok) << c.name << ": " << status;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Decoding overwrites keys that the text names and leaves every other existing key in place.
TEST(ShareStateCodec, DecodeMergesIntoTheExistingSet) {
  Shares shares = {{"a", "old"}, {"keep", "x"}};
  ASSERT_TRUE(decodeShareState("{\"a\": \"new\"}", shares).ok());
  EXPECT_EQ(shares, (Shares{{"a", "new"}, {"keep", "x"}}));
}

}  // namespace
}  // namespace korvadel
