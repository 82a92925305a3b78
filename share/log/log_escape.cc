/*
 * Walks the text one UTF-8 character at a time, escaping each control or reordering character and
 * each byte outside well-formed UTF-8, and copying every other character's own bytes.
 */
#include "share/log/log_escape.h"

#include "absl/strings/str_format.h"
#include "share/base/utf8.h"

namespace korvadel {
namespace {

// Characters that show nothing of their own but break the line or reorder
// the text around them.
bool isHiddenControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = firstUtf8Char(text.substr(i));
    // A zero length marks a byte that starts no well-formed character: only that byte is escaped,
    // and the next byte gets its own try, so bytes 61 FF 62 come out as a, \xff, b.
    if (d.Length == 0) {
      out += absl::StrFormat("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = d.CodePoint;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += absl::StrFormat("\\x%02x", static_cast<unsigned>(c));
    } else if (isHiddenControl(c)) {
      out += absl::StrFormat("\\u%04x", static_cast<unsigned>(c));
    } else {
      // Copies the input's own bytes for the character rather than encoding its code point again.
      out.append(text.substr(i, d.Length));
    }
    i += d.Length;
  }
  return out;
}

}  // namespace korvadel
