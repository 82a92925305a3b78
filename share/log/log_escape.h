// Making any text safe to put into a log line: the logger applies this to
// every line it writes, so whatever a line carries (an ID, a folder name
// from the mount table, a command's output, a platform error) shows as
// the one line it is.
#ifndef KORVADEL_SHARE_LOG_LOG_ESCAPE_H_
#define KORVADEL_SHARE_LOG_LOG_ESCAPE_H_

#include <string>
#include <string_view>

namespace korvadel {

// Returns `text` with every character that could end a line, start what
// looks like a new one, or change how the rest of it shows, written as an
// escape: newline, carriage return and tab as \n, \r and \t; any other C0
// control character and DEL as \xHH; the C1 controls (U+0080 to U+009F,
// which some viewers break lines at) as \u00HH; the line and paragraph
// separators (U+2028, U+2029), and the bidirectional embeddings, overrides
// and isolates (U+202A to U+202E, U+2066 to U+2069), which reorder the text
// after them, as \uHHHH. Everything else, other non-ASCII text, bytes that
// are no UTF-8, and backslashes included, passes unchanged, so ordinary
// text is written as it is, and escaping twice changes nothing more.
std::string escapeControls(std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_LOG_ESCAPE_H_
