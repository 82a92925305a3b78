// Making any text safe to put into a log line: the logger applies this to
// every line it writes, so whatever a line carries (an ID, a folder name
// from the mount table, a command's output, a platform error) shows as
// the one line it is, in well-formed UTF-8.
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
// separators (U+2028, U+2029), the bidirectional marks (U+200E, U+200F,
// U+061C), embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069), which reorder the text around them, as \uHHHH. Every byte that
// is not part of well-formed UTF-8 is written as \xHH: read as Latin-1 or
// an 8-bit code, 0x85 is a newline and 0x9B starts an escape sequence. A
// backslash is written \\, so that the escapes say one thing only: a text
// that holds "\n" itself is never read as a line break, and unescaping
// gives back the text. Everything else, other non-ASCII text included,
// passes unchanged, so ordinary text is written as it is and the result is
// always well-formed UTF-8.
std::string escapeControls(std::string_view text);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_LOG_ESCAPE_H_
