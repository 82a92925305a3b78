/*
 * Header, form and list lookups for requests, plus header setting for responses; header names
 * always compare ignoring ASCII case, and lookups take the first match.
 */
#include "share/http/http_request.h"

#include <utility>

#include "absl/strings/match.h"

namespace korvadel {

std::string_view trimBlanks(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

std::string_view firstListItem(std::string_view value) {
  // Keeps only the text before the first comma, trimmed: " a , b" gives "a"; with no comma the
  // whole value is trimmed.
  return trimBlanks(value.substr(0, value.find(',')));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // This Abseil's string_view is a type of its own, not std::string_view.
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // An absent header and an empty one both give an empty view; headerCount tells them apart.
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

size_t HttpRequest::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& header : headers) n += equalsIgnoreCase(header.first, name);
  return n;
}

std::string_view HttpRequest::formValue(const std::string& name) const {
  auto it = form.find(name);
  return it == form.end() ? std::string_view() : std::string_view(it->second);
}

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& header : headers) {
    // A match in any case keeps its spelling and place and only gets the new value; a name is
    // appended only when none matches.
    if (equalsIgnoreCase(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

HttpResponse textResponse(int status, std::string text) {
  HttpResponse res;
  res.status = status;
  res.body = std::move(text);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  return res;
}

}  // namespace korvadel
