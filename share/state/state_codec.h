// The text forms of the share state's two files: the state file, a JSON
// object from deploy ID to the user ID that shared it, and the modes file
// beside it, a JSON object from deploy ID to its share's mode.
#ifndef KORVADEL_SHARE_STATE_STATE_CODEC_H_
#define KORVADEL_SHARE_STATE_STATE_CODEC_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace korvadel {

// Returns the file text for `shares`: "{}" when empty; otherwise one member a
// line, indented by two blanks, in ascending byte order of the deploy ID,
// with no newline after the closing brace. Strings are escaped so that the
// text is safe to embed in HTML ("<" ">" "&" U+2028 U+2029 as \u escapes)
// and every byte that is not valid UTF-8 becomes \ufffd.
std::string encodeShareState(const std::map<std::string, std::string>& shares);

// Adds the members of the JSON object in `text` to `shares`; a deploy ID
// already present takes the decoded user ID, and of two equal keys the later
// wins. The literal null adds nothing and is no error. Returns
// InvalidArgument for text that is not JSON or whose top level is not an
// object, in which case `shares` is unchanged; and for a member whose value
// is neither a string nor null, after taking every string member.
absl::Status decodeShareState(std::string_view text, std::map<std::string, std::string>& shares);

// Returns the modes file text for the read-only shares `readOnly`: each
// deploy ID with the value "ro", in the layout and with the escapes of
// encodeShareState.
std::string encodeShareModes(const std::set<std::string>& readOnly);

// Adds to `readOnly` each member of the JSON object in `text` whose value
// is "ro"; members with any other value name no mode this build knows and
// are skipped. The literal null adds nothing. Returns InvalidArgument for
// text that is not JSON or whose top level is not an object, with
// `readOnly` unchanged.
absl::Status decodeShareModes(std::string_view text, std::set<std::string>& readOnly);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_STATE_STATE_CODEC_H_
