/*
 * Reads URL-encoded form bodies into a name-to-value map and tells form media types apart.
 * parseUrlEncodedForm splits the body on "&", and formDecode turns each name and value into raw
 * bytes, NULs kept. isMediaType compares only the part of a Content-Type before its first ";",
 * trimmed and ignoring case.
 */
#include "share/http/url_form.h"

#include "share/http/http_request.h"

namespace korvadel {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && (hi = hexDigit(text[i + 1])) >= 0 &&
               (lo = hexDigit(text[i + 2])) >= 0) {
      // Two hex digits make one byte: "%4a" gives 4*16+10 = 74, a "J", and "%00" gives a NUL that
      // stays in the string.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

namespace {

bool isMediaType(std::string_view contentType, std::string_view type) {
  // "Multipart/Form-Data; boundary=x" matches multipart/form-data, while "multipart/form-data-x"
  // does not, since the whole trimmed type must match.
  return equalsIgnoreCase(trimBlanks(contentType.substr(0, contentType.find(';'))), type);
}

}  // namespace

bool isUrlEncodedForm(std::string_view contentType) {
  return isMediaType(contentType, "application/x-www-form-urlencoded");
}

bool isMultipartForm(std::string_view contentType) {
  return isMediaType(contentType, "multipart/form-data");
}

void parseUrlEncodedForm(std::string_view body, std::map<std::string, std::string>& form) {
  while (!body.empty()) {
    const size_t end = body.find('&');
    std::string_view field = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (field.empty()) continue;
    const size_t equals = field.find('=');
    std::string value =
        equals == std::string_view::npos ? std::string() : formDecode(field.substr(equals + 1));
    form.try_emplace(formDecode(field.substr(0, equals)), std::move(value));
  }
}

}  // namespace korvadel
