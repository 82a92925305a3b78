// Making request-supplied text safe to put into a log line.
#ifndef KORVADEL_SHARE_LOG_ESCAPE_H_
#define KORVADEL_SHARE_LOG_ESCAPE_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvadel {

// Returns `text` with its control characters written as escapes, so that a
// value taken from a request cannot end a log line and forge the next one:
// newline, carriage return and tab as \n, \r and \t, any other C0 control
// character and DEL as \xHH, and the C1 controls (U+0080 to U+009F, which
// some viewers also break lines at) as \u00HH. Everything else, non-ASCII
// text and backslashes included, passes unchanged, so ordinary IDs are
// written as they are.
std::string escapeControls(std::string_view text);

// Returns `message` with every occurrence of each of `values` replaced by
// escapeControls(value). For an error text that may quote request values
// (in a path, say) and that must keep its own line breaks, such as the
// output of a command.
std::string escapeValuesIn(std::string message,
                           std::initializer_list<std::string_view> values);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_ESCAPE_H_
