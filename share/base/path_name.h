// The parts of a path, by its last slash alone: nothing is looked up.
#ifndef KORVADEL_SHARE_BASE_PATH_NAME_H_
#define KORVADEL_SHARE_BASE_PATH_NAME_H_

#include <string>
#include <string_view>

namespace korvadel {

// What follows the last "/" of `path` ("log.cc" for "share/log/log.cc"), or
// the whole of `path` when it has none.
std::string_view baseName(std::string_view path);

// What precedes the last "/" of `path`: "/" when that slash is the first
// byte, "." when there is none ("/tovapp/var" for
// "/tovapp/var/share_state.json").
std::string dirName(std::string_view path);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_PATH_NAME_H_
