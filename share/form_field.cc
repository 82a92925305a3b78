#include "form_field.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace korvadel {
namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(const std::string& contentType) {
  absl::string_view type = contentType;
  type = type.substr(0, type.find(';'));
  return absl::AsciiStrToLower(absl::StripAsciiWhitespace(type));
}

}  // namespace

std::string formDeployID(const httplib::Request& req) {
  // httplib merges the query string and a URL-encoded body into one
  // parameter list, so the body is read here on its own.
  std::string type = mediaType(req.get_header_value("Content-Type"));
  if (type == "application/x-www-form-urlencoded") {
    for (absl::string_view pair : absl::StrSplit(req.body, '&')) {
      std::pair<std::string, std::string> kv =
          absl::StrSplit(pair, absl::MaxSplits('=', 1));
      if (httplib::detail::decode_url(kv.first, true) == "deployid") {
        return httplib::detail::decode_url(kv.second, true);
      }
    }
    return "";
  }
  if (type == "multipart/form-data") {
    // Parts of one name keep their order; a part with a file name is an
    // upload, not a field.
    auto [first, last] = req.files.equal_range("deployid");
    for (auto it = first; it != last; ++it) {
      if (it->second.filename.empty()) return it->second.content;
    }
  }
  return "";
}

}  // namespace korvadel
