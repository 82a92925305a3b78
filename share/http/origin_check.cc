#include "share/http/origin_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "share/base/cut_value.h"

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

// ":digits" or nothing: the port a Host header may end with.
bool isPortOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  rest.remove_prefix(1);
  return !rest.empty() && rest.size() <= 5 &&
         std::all_of(rest.begin(), rest.end(), absl::ascii_isdigit);
}

// Labels of letters, digits and hyphens between dots, maybe with a final
// dot: a DNS name, which an IPv4 literal also is.
bool isDnsName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  size_t label = 0;  // the length of the label so far
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

// A DNS name, an IPv4 literal or a bracketed IPv6 literal, each with an
// optional port: what may stand in a policy as the host it names. Anything
// else could be another source expression ("https:", "*", a second
// directive after a ";") and let other sites frame the page.
bool isPlainHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr address;
    return inet_pton(AF_INET6, literal.c_str(), &address) == 1 &&
           isPortOrNothing(host.substr(close + 1));
  }
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  return isDnsName(name) &&
         isPortOrNothing(colon == std::string_view::npos ? "" : host.substr(colon));
}

// "host[:port]" without its port.
std::string_view withoutPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  std::string_view port = host.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), absl::ascii_isdigit)) return host;
  return host.substr(0, colon);
}

// An IP address rather than a name: a bracketed IPv6 address, or a host
// whose last label is a number, decimal or "0x" hex, as a browser reads
// IPv4 ("192.168.1.10", "10.1", "0x7f.1"). No name ends in a number.
bool isAddress(std::string_view host) {
  std::string_view name = withoutPort(host);
  if (name.starts_with('[')) return true;
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string_view last = name.substr(name.rfind('.') + 1);
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    last.remove_prefix(2);
    return std::all_of(last.begin(), last.end(), absl::ascii_isxdigit);
  }
  return !last.empty() && std::all_of(last.begin(), last.end(), absl::ascii_isdigit);
}

}  // namespace

std::optional<std::string> crossOriginReason(const HttpRequest& req) {
  if (req.headerCount("Sec-Fetch-Site") > 0) {
    std::string_view site = trimBlanks(req.header("Sec-Fetch-Site"));
    if (site == "same-origin" || site == "none") return std::nullopt;
    return "Sec-Fetch-Site: " + cutValue(site);
  }
  if (req.headerCount("Origin") > 0) {
    std::string_view origin = trimBlanks(req.header("Origin"));
    std::string_view host = requestHost(req);
    std::string_view from = originHost(origin);
    if (!from.empty() && equalsIgnoreCase(from, host)) return std::nullopt;
    return "Origin: " + cutValue(origin) + ", host: " + cutValue(host);
  }
  return std::nullopt;
}

std::string systemHostOf(std::string_view host) {
  if (isAddress(host)) return std::string(host);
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

void setPagePolicy(const HttpRequest& req, HttpResponse& res) {
  res.setHeader("Content-Security-Policy", pagePolicy(req));
  // The policy names the host the request names, so a cache must keep one
  // answer per host: an answer to one host framed under another's policy
  // would let that one's system host frame it.
  res.setHeader("Vary", "Host, X-Forwarded-Host");
}

}  // namespace korvadel
