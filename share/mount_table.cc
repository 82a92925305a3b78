#include "mount_table.h"

#include <algorithm>

#include "absl/status/statusor.h"
#include "file_io.h"

namespace korvadel {
namespace {

// The kernel escapes exactly these four bytes in the paths it lists.
char escapedByte(std::string_view code) {
  if (code == "040") return ' ';
  if (code == "011") return '\t';
  if (code == "012") return '\n';
  if (code == "134") return '\\';
  return '\0';
}

std::string decodePath(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  std::string path;
  path.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A cut-off escape at the end is shorter than three digits and stays.
    if (field[i] == '\\') {
      if (char c = escapedByte(field.substr(i + 1, 3)); c != '\0') {
        path += c;
        i += 3;
        continue;
      }
    }
    path += field[i];
  }
  return path;
}

}  // namespace

MountPoints parseMountPoints(std::string_view text) {
  MountPoints points;
  points.reserve(std::count(text.begin(), text.end(), '\n') + 1);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // "<device> <mount point> <type> <options> <dump> <pass>"; fields are
    // separated by single blanks since blanks inside them are escaped.
    size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::string_view rest = line.substr(first + 1);
    std::string_view field = rest.substr(0, rest.find(' '));
    if (field.empty()) continue;
    points.insert(decodePath(field));
  }
  return points;
}

MountPoints readMountPoints(const std::string& table) {
  absl::StatusOr<std::string> text = ReadWholeFile(table);
  if (!text.ok()) return {};
  return parseMountPoints(*text);
}

}  // namespace korvadel
