// Who may ask the service to change what is mounted, and who may frame its
// pages. A signed-in user's browser sends the platform's identity header
// with every request, whatever page made it, so a form on another site
// could otherwise share or unshare that user's applications.
#ifndef KORVADEL_SHARE_HTTP_ORIGIN_CHECK_H_
#define KORVADEL_SHARE_HTTP_ORIGIN_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

#include "share/http/http_request.h"

namespace korvadel {

// Returns why `req`, a request that changes something, comes from another
// site, for the log, with the values it judged cut (cutValue); or nothing
// when it does not:
//  - Sec-Fetch-Site is present and is neither "same-origin" nor "none";
//  - otherwise Origin is present and its host (with port) differs from the
//    request's host: X-Forwarded-Host when the ingress sets one, else Host.
// A request with neither header (curl, scripts) is not from another site.
std::optional<std::string> crossOriginReason(const HttpRequest& req);

// Returns the platform's system host for a page served at `host` ("host" or
// "host:port"), as the list page's script works it out for icons: with
// more than two labels, the labels after the first; otherwise `host`. An IP
// address (IPv6 in brackets, or a host whose last label is a number, as a
// browser reads IPv4), with or without a port, is returned as it is.
std::string systemHostOf(std::string_view host);

// Returns the Content-Security-Policy value of a page answering `req`: only
// the service itself and the platform's system host may frame it. The host
// is the request's (X-Forwarded-Host when set, else Host); one that is not a
// plain host (a DNS name, an IPv4 literal or a bracketed IPv6 literal, each
// with an optional port) gives "frame-ancestors 'self'" alone.
std::string pagePolicy(const HttpRequest& req);

// Sets the page policy of `req` on `res`, and a Vary naming the headers it
// depends on, so that no cache serves one host's answer to another.
void setPagePolicy(const HttpRequest& req, HttpResponse& res);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_ORIGIN_CHECK_H_
