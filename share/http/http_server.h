// The HTTP engine: GNU libmicrohttpd, which parses requests and form bodies
// within a fixed memory per connection, with the service's request wrappers
// (a request log line on standard output, recovery from a handler that
// throws) and its limits (service_limits.h): routing by method and exact path, the
// redirect of a path that differs from a route only by a final slash, and a
// clear refusal for a request that is too large, encoded, or malformed.
//
// A few threads read and write every connection; handlers that may wait
// (on the platform, on a mount) run on a fixed pool of workers while their
// connection is set aside, so neither a slow handler nor a slow client holds
// up the others, and no thread is made per connection.
#ifndef KORVADEL_SHARE_HTTP_HTTP_SERVER_H_
#define KORVADEL_SHARE_HTTP_HTTP_SERVER_H_

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "share/http/http_request.h"

namespace korvadel {

class HttpEngine {
 public:
  // Where a route's handler runs: quick on the connection's own thread,
  // for handlers that never wait; slow on a worker.
  enum class Work { quick, slow };

  HttpEngine();
  // Stops serving and waits for handlers in flight.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Registers `handler` for `method` and exactly `path`. Only POST routes
  // take a body (a form, at most maxBodyBytes). Not once serving.
  void handle(const std::string& method, const std::string& path, HttpHandler handler,
              Work work = Work::slow);

  // Binds every local address (IPv6 and IPv4; IPv4 alone on a host without
  // IPv6) on `port` (0: any free port) and serves on threads of its own.
  // Returns once connections are accepted, or the error of the bind or
  // listen, naming the port and the cause.
  absl::Status start(int port);

  // The port being served; for tests that start on port 0.
  int port() const;

  // Closes the listening socket: no new connection is accepted, while the
  // open ones are still served.
  void stopAccepting();

  // Waits until no request is in flight or `timeout` has passed; returns
  // whether none is.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request log line, without its newline and not yet escaped (the
// logger's writeRequestLine writes it); exposed for tests. The client
// address comes from X-Forwarded-For or X-Real-IP when present.
// Example: "[HTTP] 2026/12/16 - 03:04:05 | 200 | 1.2ms | 10.1.2.3 | GET \"/\"".
std::string formatAccessLine(const HttpRequest& req, int status, double latency_ms);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_HTTP_SERVER_H_
