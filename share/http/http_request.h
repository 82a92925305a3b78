// What a route handler sees of a request and fills in of its answer. The
// engine parses the request; the handlers read only these values.
#ifndef KORVADEL_SHARE_HTTP_HTTP_REQUEST_H_
#define KORVADEL_SHARE_HTTP_HTTP_REQUEST_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvadel {

struct HttpRequest {
  std::string method;
  // The path with its percent escapes decoded, without the query string.
  std::string path;
  // Every header line in the order sent, names and values byte for byte as
  // sent (only the blanks before a value are dropped); nothing is decoded.
  // The engine reads a value as a C string, so a NUL ends it.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of each field of a URL-encoded or multipart form body,
  // by its whole decoded name (a name holding a NUL is not the name before
  // it); parts that carry a file name are uploads, not fields, and are left
  // out.
  // Empty for any other body and for requests without one.
  std::map<std::string, std::string> form;
  // The peer's address as text (IPv4 clients without the "::ffff:" prefix).
  std::string remoteAddr;

  // Returns the first value of header `name`, matched without regard to
  // case, or "" when there is none.
  std::string_view header(std::string_view name) const;
  // Returns how many header lines are named `name` (any case).
  size_t headerCount(std::string_view name) const;
  // Returns the first value of form field `name`, or "" when there is none.
  std::string_view formValue(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Adds a header line; an earlier one of the same name is replaced.
  void setHeader(std::string name, std::string value);
};

// An answer of `status` whose body is `text`, as plain UTF-8 text.
HttpResponse textResponse(int status, std::string text);

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Header values as HTTP compares them: without the blanks and tabs around
// them, names and tokens without regard to ASCII case.
std::string_view trimBlanks(std::string_view text);
// The first item of a comma-separated header value, such as the client that
// a proxy's X-Forwarded-For names first, without its blanks.
std::string_view firstListItem(std::string_view value);
// absl::EqualsIgnoreCase for std::string_view.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_HTTP_REQUEST_H_
