// Escaping of text inserted into the pages: element text and double-quoted
// attribute values, where one replacement table serves both places.
#ifndef KORVADEL_SHARE_HTML_ESCAPE_H_
#define KORVADEL_SHARE_HTML_ESCAPE_H_

#include <string>
#include <string_view>

namespace korvadel {

// Returns `text` with & < > " ' + written as "&amp;" "&lt;" "&gt;" "&#34;"
// "&#39;" "&#43;" and NUL as U+FFFD; every other byte, non-ASCII text
// included, passes unchanged. Never fails.
std::string htmlEscape(std::string_view text);

// Appends htmlEscape(text) to `out`.
void appendHtmlEscaped(std::string_view text, std::string& out);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTML_ESCAPE_H_
