#include "origin_check.h"

#include "absl/strings/ascii.h"

namespace korvadel {
namespace {

// The host the browser addressed: the ingress names it in X-Forwarded-Host
// (the first, when it lists several), else the request's own Host.
std::string_view requestHost(const HttpRequest& req) {
  std::string_view forwarded = firstListItem(req.header("X-Forwarded-Host"));
  if (!forwarded.empty()) return forwarded;
  return trimBlanks(req.header("Host"));
}

// "scheme://host[:port]" -> "host[:port]"; "" for anything else ("null").
std::string_view originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view host = origin.substr(scheme + 3);
  return host.substr(0, host.find('/'));
}

// Letters, digits, dots, hyphens, a port, or a bracketed IPv6 address: what
// may stand in a policy without changing its meaning.
bool isPlainHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' &&
        c != ':' && c != '[' && c != ']') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> crossOriginReason(const HttpRequest& req) {
  if (req.headerCount("Sec-Fetch-Site") > 0) {
    std::string_view site = trimBlanks(req.header("Sec-Fetch-Site"));
    if (site == "same-origin" || site == "none") return std::nullopt;
    return "Sec-Fetch-Site: " + std::string(site);
  }
  if (req.headerCount("Origin") > 0) {
    std::string_view origin = trimBlanks(req.header("Origin"));
    std::string_view host = requestHost(req);
    std::string_view from = originHost(origin);
    if (!from.empty() && equalsIgnoreCase(from, host)) return std::nullopt;
    return "Origin: " + std::string(origin) + ", host: " + std::string(host);
  }
  return std::nullopt;
}

std::string systemHostOf(std::string_view host) {
  // More than two labels means at least two dots.
  size_t first = host.find('.');
  if (first == std::string_view::npos || host.find('.', first + 1) == std::string_view::npos) {
    return std::string(host);
  }
  return std::string(host.substr(first + 1));
}

std::string pagePolicy(const HttpRequest& req) {
  std::string_view host = requestHost(req);
  if (!isPlainHost(host)) return "frame-ancestors 'self'";
  return "frame-ancestors 'self' " + systemHostOf(host);
}

}  // namespace korvadel
