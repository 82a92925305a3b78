/*
 * Escapes control bytes one byte at a time without decoding UTF-8, and escapeValuesIn applies that
 * escape only to chosen values inside a larger message.
 */
#include "log_escape.h"

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"

namespace korvadel {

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
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // UTF-8 for U+0080..U+009F is C2 followed by that code unit.
      out += absl::StrFormat("\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string escapeValuesIn(std::string message,
                           std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (value.empty()) continue;
    std::string escaped = escapeControls(value);
    // A value with nothing to escape spares a pass over the message.
    if (escaped != value) {
      // Only the value's own occurrences change, so line breaks elsewhere in the message stay
      // real.
      message = absl::StrReplaceAll(message, {{absl::string_view(value.data(), value.size()),
                                               escaped}});
    }
  }
  return message;
}

}  // namespace korvadel
