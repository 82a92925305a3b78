#include "share/log/log_escape.h"

#include "absl/strings/str_format.h"

namespace korvadel {
namespace {

unsigned char byteAt(std::string_view text, size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// The code point of the three-byte sequence E2 xx yy at `i` when it is one
// of the separators or bidirectional controls; 0 otherwise. In UTF-8,
// U+2028..U+202E are E2 80 A8..AE and U+2066..U+2069 are E2 81 A6..A9.
unsigned hiddenControlAt(std::string_view text, size_t i) {
  unsigned char second = byteAt(text, i + 1);
  unsigned char third = byteAt(text, i + 2);
  if (second == 0x80 && third >= 0xa8 && third <= 0xae) return 0x2000 + third - 0x80;
  if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 0x2040 + third - 0x80;
  return 0;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += absl::StrFormat("\\x%02x", c);
    } else if (c == 0xc2 && byteAt(text, i + 1) >= 0x80 && byteAt(text, i + 1) <= 0x9f) {
      // UTF-8 for U+0080..U+009F is C2 followed by that code unit.
      out += absl::StrFormat("\\u%04x", byteAt(text, ++i));
    } else if (unsigned hidden = c == 0xe2 ? hiddenControlAt(text, i) : 0) {
      out += absl::StrFormat("\\u%04x", hidden);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace korvadel
