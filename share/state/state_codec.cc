#include "share/state/state_codec.h"

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"

namespace korvadel {
namespace {

// The mode of a read-only share in the modes file. A share that the file
// does not name is writable; the file is kept apart from the state file so
// that builds that know no modes still read the state file.
constexpr char readOnlyMode[] = "ro";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms and surrogates included).
size_t validUtf8Length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    size_t n = validUtf8Length(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        (static_cast<unsigned char>(s[2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else if (n > 1) {
      out.append(s.substr(0, n));
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += absl::StrFormat("\\u%04x", c);
          break;
        default:
          if (c < 0x20) {
            out += absl::StrFormat("\\u%04x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
}

// Parses `text` as JSON whose top level is an object or null; `what` names
// the file's content in the error.
absl::StatusOr<nlohmann::json> parseObject(std::string_view text, const char* what) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  if (!doc.is_null() && !doc.is_object()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("%s is a JSON %s, not an object", what, doc.type_name()));
  }
  return doc;
}

// One member a line, in the container's order (byte order for std::map and
// std::set): `keyOf(element)`, then `valueOf(element)`. An empty container
// is "{}".
template <typename Container, typename KeyOf, typename ValueOf>
std::string encodeObject(const Container& members, KeyOf keyOf, ValueOf valueOf) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& member : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    appendJsonString(out, keyOf(member));
    out += ": ";
    appendJsonString(out, valueOf(member));
  }
  out += "\n}";
  return out;
}

}  // namespace

std::string encodeShareState(const std::map<std::string, std::string>& shares) {
  return encodeObject(
      shares, [](const auto& share) -> std::string_view { return share.first; },
      [](const auto& share) -> std::string_view { return share.second; });
}

absl::Status decodeShareState(std::string_view text, std::map<std::string, std::string>& shares) {
  absl::StatusOr<nlohmann::json> doc = parseObject(text, "share state");
  if (!doc.ok()) return doc.status();
  absl::Status status;
  if (doc->is_null()) return status;
  for (const auto& [deployid, uid] : doc->items()) {
    if (uid.is_string()) {
      shares[deployid] = uid.get<std::string>();
    } else if (!uid.is_null() && status.ok()) {
      status = absl::InvalidArgumentError(absl::StrFormat(
          "share state member %s holds a JSON %s, not a string", deployid, uid.type_name()));
    }
  }
  return status;
}

std::string encodeShareModes(const std::set<std::string>& readOnly) {
  return encodeObject(
      readOnly, [](const std::string& deployid) -> std::string_view { return deployid; },
      [](const std::string&) -> std::string_view { return readOnlyMode; });
}

absl::Status decodeShareModes(std::string_view text, std::set<std::string>& readOnly) {
  absl::StatusOr<nlohmann::json> doc = parseObject(text, "share modes");
  if (!doc.ok()) return doc.status();
  if (doc->is_null()) return absl::OkStatus();
  for (const auto& [deployid, mode] : doc->items()) {
    if (mode.is_string() && mode.get<std::string>() == readOnlyMode) readOnly.insert(deployid);
  }
  return absl::OkStatus();
}

}  // namespace korvadel
