/*
 * Splits a path at its last slash, working on the text alone.
 */
#include "share/base/path_name.h"

namespace korvadel {

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/etc" the slash is at 0, so the folder is "/" rather than empty.
  return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace korvadel
