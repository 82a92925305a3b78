/*
 * Builds the escaped string from the pieces forEachHtmlEscapedPiece yields, first reserving at
 * least the input's length, since escaping never shortens text.
 */
#include "html_escape.h"

namespace korvadel {

void appendHtmlEscaped(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  forEachHtmlEscapedPiece(text, [&out](std::string_view piece) { out.append(piece); });
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  appendHtmlEscaped(text, out);
  return out;
}

}  // namespace korvadel
