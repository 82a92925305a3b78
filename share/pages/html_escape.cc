/*
 * Collects the pieces that forEachHtmlEscapedPiece emits into one string, reserved at the input's
 * size, since escaping never shrinks text.
 */
#include "share/pages/html_escape.h"

namespace korvadel {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachHtmlEscapedPiece(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace korvadel
