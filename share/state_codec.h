// The share state file's text form: a JSON object from deploy ID to the
// user ID that shared it.
#ifndef KORVADEL_SHARE_STATE_CODEC_H_
#define KORVADEL_SHARE_STATE_CODEC_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace korvadel {

// Returns the file text for `shares`: "{}" when empty; otherwise one member a
// line, indented by two blanks, in ascending byte order of the deploy ID,
// with no newline after the closing brace. Strings are escaped so that the
// text is safe to embed in HTML ("<" ">" "&" U+2028 U+2029 as \u escapes)
// and every byte that is not valid UTF-8 becomes \ufffd.
std::string EncodeShareState(const std::map<std::string, std::string>& shares);

// Adds the members of the JSON object in `text` to `shares`; a deploy ID
// already present takes the decoded user ID, and of two equal keys the later
// wins. The literal null adds nothing and is no error. Returns
// InvalidArgument for text that is not JSON or whose top level is not an
// object, in which case `shares` is unchanged; and for a member whose value
// is neither a string nor null, after taking every string member.
absl::Status DecodeShareState(std::string_view text,
                              std::map<std::string, std::string>& shares);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_STATE_CODEC_H_
