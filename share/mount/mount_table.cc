/*
 * Parses mountinfo text into MountEntry values and answers questions about one entry.
 * readMountInfo reads the file whole for parseMountInfo, which gives each non-blank line to
 * parseLine and keeps those that parse; parseLine splits on single blanks and decodes each text
 * field. The option tests compare whole comma-separated options, never the superblock options.
 */
#include "share/mount/mount_table.h"

#include <algorithm>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "share/base/file_io.h"

namespace korvadel {
namespace {

// The kernel escapes exactly these four bytes in the fields it lists.
char escapedByte(absl::string_view code) {
  if (code == "040") return ' ';
  if (code == "011") return '\t';
  if (code == "012") return '\n';
  if (code == "134") return '\\';
  // '\0' marks a code that is not one of the four; none of them decodes to it.
  return '\0';
}

std::string decodeField(absl::string_view field) {
  if (field.find('\\') == absl::string_view::npos) return std::string(field);
  std::string decoded;
  decoded.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A cut-off escape at the end is shorter than three digits and stays.
    if (field[i] == '\\') {
      // substr stops at the end, so a cut-off escape matches nothing. For "a\040b" the backslash
      // at 1 reads "040", appends a blank and moves i to 4; the loop's ++i then lands on "b",
      // giving "a b".
      if (char c = escapedByte(field.substr(i + 1, 3)); c != '\0') {
        decoded += c;
        i += 3;
        continue;
      }
    }
    decoded += field[i];
  }
  return decoded;
}

bool parseDevice(absl::string_view field, MountEntry& entry) {
  // Splits at the first colon only: "8:1" gives 8 and 1; with no colon the second part is empty
  // and SimpleAtoi rejects it.
  std::pair<absl::string_view, absl::string_view> parts =
      absl::StrSplit(field, absl::MaxSplits(':', 1));
  return absl::SimpleAtoi(parts.first, &entry.major) &&
         absl::SimpleAtoi(parts.second, &entry.minor);
}

// "<id> <parent> <major:minor> <root> <mount point> <options> [optional
// fields...] - <fs type> <source> <super options>"; fields are separated by
// single blanks, since blanks inside them are escaped.
std::optional<MountEntry> parseLine(absl::string_view line) {
  std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
  // Six fixed fields, the "-" and the three after it make ten at least.
  if (fields.size() < 10) return std::nullopt;
  MountEntry entry;
  if (!absl::SimpleAtoi(fields[0], &entry.mountId) ||
      !absl::SimpleAtoi(fields[1], &entry.parentId) || !parseDevice(fields[2], entry)) {
    return std::nullopt;
  }
  auto separator = std::find(fields.begin() + 6, fields.end(), "-");
  // The search starts after the six fixed fields; with no "-" the separator is end and the line is
  // dropped, and a "-" needs three fields after it.
  if (fields.end() - separator < 4) return std::nullopt;
  entry.root = decodeField(fields[3]);
  entry.mountPoint = decodeField(fields[4]);
  entry.options = decodeField(fields[5]);
  for (auto field = fields.begin() + 6; field != separator; ++field) {
    entry.optionalFields.push_back(decodeField(*field));
  }
  entry.fsType = decodeField(separator[1]);
  entry.source = decodeField(separator[2]);
  entry.superOptions = decodeField(separator[3]);
  return entry;
}

}  // namespace

namespace {

bool hasOption(const MountEntry& entry, absl::string_view wanted) {
  for (absl::string_view option : absl::StrSplit(entry.options, ',')) {
    if (option == wanted) return true;
  }
  return false;
}

}  // namespace

bool isReadOnly(const MountEntry& entry) { return hasOption(entry, "ro"); }

bool isIdmapped(const MountEntry& entry) { return hasOption(entry, "idmapped"); }

bool isNosuidNodev(const MountEntry& entry) {
  return hasOption(entry, "nosuid") && hasOption(entry, "nodev");
}

MountTable parseMountInfo(std::string_view whole) {
  // This Abseil has a string_view of its own, which its splitters want.
  absl::string_view text(whole.data(), whole.size());
  MountTable table;
  table.reserve(std::count(text.begin(), text.end(), '\n') + 1);
  // SkipEmpty drops blank lines, among them the piece after the final line break, so the reserve
  // is an upper bound.
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    if (std::optional<MountEntry> entry = parseLine(line)) table.push_back(std::move(*entry));
  }
  return table;
}

std::string propagationOf(const MountEntry& entry) {
  bool shared = false, slave = false, unbindable = false;
  for (const std::string& field : entry.optionalFields) {
    shared |= absl::StartsWith(field, "shared:");
    slave |= absl::StartsWith(field, "master:");
    unbindable |= field == "unbindable";
  }
  // Fields {"shared:5", "master:2"} give "shared and slave"; "unbindable" counts only when neither
  // is present, and "propagate_from:" is ignored.
  if (shared && slave) return "shared and slave";
  if (shared) return "shared";
  if (slave) return "slave";
  return unbindable ? "unbindable" : "private";
}

absl::StatusOr<MountTable> readMountInfo(const std::string& path) {
  absl::StatusOr<std::string> text = readWholeFile(path);
  if (!text.ok()) return text.status();
  return parseMountInfo(*text);
}

}  // namespace korvadel
