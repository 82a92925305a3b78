// The HTTP engine: cpp-httplib's server with the service's two request
// wrappers (a request log line on standard output, and recovery from a
// handler that throws), routing by method and exact path, the redirect of a
// path that differs from a route only by a final slash, and status 400 for a
// request with a NUL in its headers. Each connection is served on a thread
// of its own.
#ifndef KORVADEL_SHARE_HTTP_SERVER_H_
#define KORVADEL_SHARE_HTTP_SERVER_H_

#include <httplib.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

namespace korvadel {

class HttpEngine {
 public:
  using Handler = httplib::Server::Handler;

  HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Registers `handler` for `method` ("GET" or "POST") and exactly `path`.
  void Handle(const std::string& method, const std::string& path, Handler handler);

  // Binds every local address (IPv6 and IPv4) on `port` and serves until the
  // server stops. Returns false at once when the port cannot be bound.
  bool ListenAndServe(int port);

  // Ends ListenAndServe; for tests.
  void Stop() { server_.stop(); }

  httplib::Server& server() { return server_; }

 private:
  httplib::Server::HandlerResponse RedirectTrailingSlash(const httplib::Request& req,
                                                         httplib::Response& res);

  httplib::Server server_;
  std::set<std::pair<std::string, std::string>> routes_;  // (method, path)
};

// The request log line, without its newline; exposed for tests.
// Example: "[HTTP] 2026/12/16 - 03:04:05 | 200 | 1.2ms | 10.1.2.3 | GET \"/\"".
std::string FormatAccessLine(const httplib::Request& req, int status,
                             double latency_ms);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_SERVER_H_
