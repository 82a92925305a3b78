// Fuzzes the share state file. Every input is read twice: as the content of
// a state file, through the real loader, and as a set of shares made of raw
// bytes (lines taken in pairs as deploy ID and user ID) to be written. What
// must hold:
// - the loader and the decoder agree, and a failed load only ever adds the
//   members it could read;
// - whatever was read is written in the file layout, with no escapes beyond
//   the file's own, and reads back as the same set, written the same again;
// - a set of arbitrary bytes is written so that it reads back with exactly
//   each byte that is not part of valid UTF-8 replaced by U+FFFD.
#include <sys/mman.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "share/state/state_codec.h"
#include "share/storage.h"
#include "tests/fuzz/targets/fuzz_check.h"

namespace korvadel {
namespace {

using korvadel_fuzz::Printable;
using Shares = std::map<std::string, std::string>;

std::string Printable(const Shares& shares) {
  std::string out = "{";
  for (const auto& [k, v] : shares) out += " [" + Printable(k) + "]=[" + Printable(v) + "]";
  return out + " }";
}

// A state file in memory, reached by a path, so the loader opens and reads
// a real file without a disk behind every run and nothing is left behind
// when a run stops on a finding.
class StateFile {
 public:
  StateFile() : fd_(::memfd_create("share_state.json", MFD_CLOEXEC)) {
    FUZZ_REQUIRE(fd_ >= 0, "memfd_create", std::strerror(errno));
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~StateFile() { ::close(fd_); }

  const std::string& Write(std::string_view text) {
    FUZZ_REQUIRE(::ftruncate(fd_, 0) == 0, "truncate the state file", std::strerror(errno));
    for (off_t at = 0; !text.empty();) {
      ssize_t n = ::pwrite(fd_, text.data(), text.size(), at);
      FUZZ_REQUIRE(n > 0, "write the state file", std::strerror(errno));
      text.remove_prefix(static_cast<size_t>(n));
      at += n;
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// The text with every byte outside a valid UTF-8 sequence (overlong forms,
// surrogates and truncated sequences included) replaced by U+FFFD; ICU
// decides validity, independently of the encoder.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      i = start + 1;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t c) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, c, error);
  out.append(reinterpret_cast<const char*>(buf), len);
}

// Reads one string token of a written file at `s[i]`, checking that it uses
// only the file's escapes: \" \\ \b \f \n \r \t; \u00xx (lower-case hex)
// for the other controls and for < > &; \u2028, \u2029 and \ufffd. Every
// other character must be written as itself, in valid UTF-8. Returns the
// decoded bytes and moves `i` past the closing quote.
std::string ReadToken(std::string_view file, std::string_view s, size_t& i) {
  FUZZ_REQUIRE(i < s.size() && s[i] == '"', "a member starts with a quotation mark",
               Printable(file));
  ++i;
  std::string out;
  while (true) {
    FUZZ_REQUIRE(i < s.size(), "a string is closed", Printable(file));
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\') {
      FUZZ_REQUIRE(i + 1 < s.size(), "an escape is complete", Printable(file));
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"':
          out += '"';
          continue;
        case '\\':
          out += '\\';
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          korvadel_fuzz::Fail("only the file's escapes are used", Printable(file));
      }
      FUZZ_REQUIRE(i + 4 <= s.size(), "a \\u escape has four digits", Printable(file));
      uint32_t v = 0;
      for (char h : s.substr(i, 4)) {
        const bool lower_hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f');
        FUZZ_REQUIRE(lower_hex, "\\u escapes use lower-case hex", Printable(file));
        v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
      }
      i += 4;
      const bool short_form = v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t';
      const bool allowed = (v < 0x20 && !short_form) || v == '<' || v == '>' || v == '&' ||
                           v == 0x2028 || v == 0x2029 || v == 0xFFFD;
      FUZZ_REQUIRE(allowed, "\\u escapes only where the file needs them", Printable(file));
      AppendUtf8(out, v);
      continue;
    }
    FUZZ_REQUIRE(c >= 0x20 && c != '<' && c != '>' && c != '&',
                 "controls and HTML specials are escaped", Printable(file));
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t j = static_cast<int32_t>(i);
    UChar32 cp;
    U8_NEXT(p, j, static_cast<int32_t>(s.size()), cp);
    FUZZ_REQUIRE(cp >= 0, "unescaped text is valid UTF-8", Printable(file));
    FUZZ_REQUIRE(cp != 0x2028 && cp != 0x2029, "U+2028 and U+2029 are escaped", Printable(file));
    out.append(s.substr(i, static_cast<size_t>(j) - i));
    i = static_cast<size_t>(j);
  }
}

// Checks the layout of a written file and returns its members in file order.
std::vector<std::pair<std::string, std::string>> ReadLayout(std::string_view file) {
  std::vector<std::pair<std::string, std::string>> members;
  if (file == "{}") return members;
  FUZZ_REQUIRE(
      file.size() >= 4 && file.substr(0, 2) == "{\n" && file.substr(file.size() - 2) == "\n}",
      "a non-empty file is \"{\", members, \"}\" on lines of their own", Printable(file));
  std::string_view body = file.substr(2, file.size() - 4);
  size_t i = 0;
  while (true) {
    FUZZ_REQUIRE(body.substr(i, 2) == "  ", "members are indented by two blanks", Printable(file));
    i += 2;
    std::string key = ReadToken(file, body, i);
    FUZZ_REQUIRE(body.substr(i, 2) == ": ", "a colon and one blank follow the key",
                 Printable(file));
    i += 2;
    std::string value = ReadToken(file, body, i);
    members.emplace_back(std::move(key), std::move(value));
    if (i == body.size()) return members;
    FUZZ_REQUIRE(body.substr(i, 2) == ",\n", "members are separated by a comma and a newline",
                 Printable(file));
    i += 2;
  }
}

void CheckLoader(std::string_view text) {
  static StateFile file;
  static const Shares seed = {{"seed", "kept"}};

  Shares fresh;
  const absl::Status fresh_status = decodeShareState(text, fresh);

  Shares merged = seed;
  const absl::Status merged_status = decodeShareState(text, merged);
  Shares want = seed;
  for (const auto& [k, v] : fresh) want[k] = v;
  FUZZ_REQUIRE(merged == want, "decoding adds its members to the set and touches nothing else",
               Printable(merged) + " want " + Printable(want));
  FUZZ_REQUIRE(merged_status == fresh_status, "decoding does not depend on the set",
               merged_status.ToString() + " vs " + fresh_status.ToString());

  ShareState state;
  state.SharedApps = seed;
  const absl::Status load_status = loadState(state, file.Write(text));
  FUZZ_REQUIRE(load_status == fresh_status, "the loader returns the decoder's result",
               load_status.ToString() + " vs " + fresh_status.ToString());
  FUZZ_REQUIRE(state.SharedApps == want, "the loader fills the set as the decoder does",
               Printable(state.SharedApps) + " want " + Printable(want));

  // Whatever was read, valid or partly valid, must survive a save and a load.
  const std::string written = encodeShareState(fresh);
  const auto members = ReadLayout(written);
  auto same = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second == b.second;
  };
  FUZZ_REQUIRE(members.size() == fresh.size() &&
                   std::equal(members.begin(), members.end(), fresh.begin(), same),
               "the file holds each member once, in byte order of the deploy ID",
               Printable(written));
  Shares reread;
  const absl::Status reread_status = decodeShareState(written, reread);
  FUZZ_REQUIRE(reread_status.ok(), "a written file reads without error",
               reread_status.ToString() + "\n" + Printable(written));
  FUZZ_REQUIRE(reread == fresh, "a written file reads back as the same set",
               Printable(reread) + " want " + Printable(fresh));
  FUZZ_REQUIRE(encodeShareState(reread) == written, "writing is stable", Printable(written));
}

void CheckRawShares(std::string_view data) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = data.find('\n', start);
    lines.push_back(data.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Shares raw;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    raw[std::string(lines[i])] = std::string(lines[i + 1]);
  }
  // Two raw deploy IDs may become one; the later one in byte order is
  // written later and so wins on reading.
  Shares want;
  for (const auto& [k, v] : raw) want[ReplaceInvalidUtf8(k)] = ReplaceInvalidUtf8(v);

  const std::string written = encodeShareState(raw);
  const auto members = ReadLayout(written);
  FUZZ_REQUIRE(members.size() == raw.size(), "every member is written", Printable(written));
  Shares reread;
  const absl::Status status = decodeShareState(written, reread);
  FUZZ_REQUIRE(status.ok(), "a written file reads without error",
               status.ToString() + "\n" + Printable(written));
  FUZZ_REQUIRE(reread == want, "raw bytes read back with invalid UTF-8 as U+FFFD",
               Printable(reread) + " want " + Printable(want));
}

}  // namespace
}  // namespace korvadel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvadel::CheckLoader(text);
  korvadel::CheckRawShares(text);
  return 0;
}
