// A value that a client chose, cut to a fixed length before it goes into a
// message or a log line, so that no request can make one line long.
#ifndef KORVADEL_SHARE_BASE_CUT_VALUE_H_
#define KORVADEL_SHARE_BASE_CUT_VALUE_H_

#include <string>
#include <string_view>

namespace korvadel {

// Returns `value` unchanged when it holds at most maxLoggedValueBytes
// bytes; otherwise its first maxLoggedValueBytes bytes (fewer, so as not to
// end inside a UTF-8 character) followed by "...(cut, N bytes)", N being
// the whole value's length. The result is raw: whoever writes it escapes it.
std::string cutValue(std::string_view value);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_CUT_VALUE_H_
