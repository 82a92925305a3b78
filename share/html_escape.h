// Escaping of text inserted into the pages: element text and double-quoted
// attribute values, where one replacement table serves both places.
#ifndef KORVADEL_SHARE_HTML_ESCAPE_H_
#define KORVADEL_SHARE_HTML_ESCAPE_H_

#include <array>
#include <string>
#include <string_view>

namespace korvadel {

// The replacement of byte `c`, or an empty view when it passes unchanged:
// & < > " ' + become "&amp;" "&lt;" "&gt;" "&#34;" "&#39;" "&#43;" and NUL
// becomes U+FFFD. A plus sign can turn UTF-7 sniffing on in old browsers.
inline std::string_view htmlEntityFor(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '+': return "&#43;";
    case '\0': return "\xEF\xBF\xBD";
    default: return {};
  }
}

// Calls emit(piece) with the pieces of the escaped `text` in order: runs of
// bytes that pass unchanged, as they stand in `text`, and replacements. Most
// values need no escaping and come out as one piece, without a copy.
template <typename Emit>
void forEachHtmlEscapedPiece(std::string_view text, Emit&& emit) {
  // Which bytes htmlEntityFor replaces: one load and one test per byte.
  static constexpr auto kReplaced = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'&', '<', '>', '"', '\'', '+', '\0'}) table[c] = true;
    return table;
  }();
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!kReplaced[static_cast<unsigned char>(text[i])]) continue;
    if (i > run) emit(text.substr(run, i - run));
    emit(htmlEntityFor(text[i]));
    run = i + 1;
  }
  if (run < text.size()) emit(text.substr(run));
}

// Returns `text` with the replacements above; every other byte, non-ASCII
// text included, passes unchanged. Never fails.
std::string htmlEscape(std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTML_ESCAPE_H_
