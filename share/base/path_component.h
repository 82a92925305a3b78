// The rule for an ID that becomes one component of a path (a user ID names
// a home, a deploy ID a data folder and a share's folder).
#ifndef KORVADEL_SHARE_BASE_PATH_COMPONENT_H_
#define KORVADEL_SHARE_BASE_PATH_COMPONENT_H_

#include <string>

#include "absl/status/status.h"

namespace korvadel {

// Returns OK when `id` can be a single path component: not empty, not "."
// or "..", without "/" or NUL, and at most maxIdBytes (255) bytes; anything
// else could climb out of a home or into another user's, or names nothing
// that could have been shared. Otherwise InvalidArgument
// "invalid <what> "<id, C-escaped>": must be a single path component of at
// most 255 bytes". An ID must also be well-formed UTF-8, as the state
// file's JSON keeps it (a share saved under any other bytes would come back
// under another ID); otherwise InvalidArgument
// "invalid <what> "<id, C-escaped>": not well-formed UTF-8". The ID in a
// message is cut first (cutValue), since the message reaches the log.
absl::Status checkPathComponent(const char* what, const std::string& id);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_PATH_COMPONENT_H_
