#include "http_server.h"

#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "absl/strings/str_format.h"

namespace korvadel {
namespace {

// cpp-httplib is built with a listen backlog of 5, too small for a burst of
// connections; listen() on a listening socket raises it.
constexpr int kBacklog = SOMAXCONN;

// The service sets no read, write or idle limits of its own; the library
// needs finite values, so these are long enough never to matter to a page
// request.
constexpr time_t kIoTimeoutSeconds = 3600;

constexpr size_t kKeepAliveRequests = 1000;

// Serves every connection on a thread of its own, however many there are.
// A connection holds its thread for as long as it stays open, and with no
// idle limit worth the name that can be an hour: a fixed pool would let as
// many idle browsers or slow clients as it has threads leave every further
// request unanswered. Threads cost little beyond their stacks.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++running_;
    }
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] { Run(*task); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection here rather than drop it;
      // new connections wait meanwhile.
      Run(*task);
    }
  }

  // Returns once every connection has been served, as the library expects
  // before it deletes the queue.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void Run(const std::function<void()>& task) {
    task();
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mu_
};

// Each request runs wholly on one connection's thread, so its start time can live
// in a thread-local between the pre-routing hook and the logger.
thread_local std::chrono::steady_clock::time_point request_start;

std::string ClientAddress(const httplib::Request& req) {
  std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string first = forwarded.substr(0, forwarded.find(','));
    size_t b = first.find_first_not_of(' ');
    size_t e = first.find_last_not_of(' ');
    if (b != std::string::npos) return first.substr(b, e - b + 1);
  }
  std::string real = req.get_header_value("X-Real-IP");
  if (!real.empty()) return real;
  // The dual-stack socket sees IPv4 clients as IPv4-mapped IPv6 addresses.
  constexpr std::string_view kMapped = "::ffff:";
  if (req.remote_addr.rfind(kMapped, 0) == 0 &&
      req.remote_addr.find('.') != std::string::npos) {
    return req.remote_addr.substr(kMapped.size());
  }
  return req.remote_addr;
}

void ReportFailure(const httplib::Request& req, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string report = absl::StrFormat(
      "[Recovery] handler failed for %s %s: %s\n", req.method, req.path, what);
  ::write(STDERR_FILENO, report.data(), report.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// cpp-httplib decodes percent escapes in header values and hands a value on
// as a C string, so a NUL in one, raw or as "%00", would cut the value short:
// "al%00ice" would name the user "al". No header may carry a NUL, so such a
// request is malformed and is refused before any handler sees it.
bool HasNulInHeaders(const httplib::Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

void SetSocketOptions(int sock) {
  int on = 1, off = 0;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Dual-stack: "::" then also takes IPv4. No SO_REUSEPORT, so a port that
  // another process holds really fails to bind.
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
}

}  // namespace

std::string FormatAccessLine(const httplib::Request& req, int status,
                             double latency_ms) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
  return absl::StrFormat("[HTTP] %s | %3d | %10.3fms | %15s | %-7s \"%s\"", stamp,
                         status, latency_ms, ClientAddress(req), req.method,
                         req.path);
}

HttpEngine::HttpEngine() {
  server_.new_task_queue = [] { return new ThreadPerConnection(); };
  server_.set_read_timeout(kIoTimeoutSeconds);
  server_.set_write_timeout(kIoTimeoutSeconds);
  server_.set_keep_alive_timeout(kIoTimeoutSeconds);
  server_.set_socket_options(SetSocketOptions);
  // A response goes out as headers and body in two writes; without
  // TCP_NODELAY the second waits for the client's delayed ACK (~40 ms).
  server_.set_tcp_nodelay(true);
  // Browsers reuse a connection for the page and its follow-up requests;
  // the library's default closes it after 5.
  server_.set_keep_alive_max_count(kKeepAliveRequests);

  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        request_start = std::chrono::steady_clock::now();
        if (HasNulInHeaders(req)) {
          res.status = 400;
          return httplib::Server::HandlerResponse::Handled;
        }
        return RedirectTrailingSlash(req, res);
      });
  server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::chrono::duration<double, std::milli> latency =
        std::chrono::steady_clock::now() - request_start;
    std::string line = FormatAccessLine(req, res.status, latency.count()) + "\n";
    ::write(STDOUT_FILENO, line.data(), line.size());
  });
  server_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        ReportFailure(req, ep);
        res = httplib::Response();
        res.status = 500;
      });
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content("404 page not found", "text/plain");
    }
  });
}

void HttpEngine::Handle(const std::string& method, const std::string& path,
                        Handler handler) {
  routes_.emplace(method, path);
  // cpp-httplib matches patterns as regular expressions; the service's
  // paths hold no metacharacters, so each matches exactly itself.
  if (method == "GET") {
    server_.Get(path, std::move(handler));
  } else if (method == "POST") {
    server_.Post(path, std::move(handler));
  }
}

httplib::Server::HandlerResponse HttpEngine::RedirectTrailingSlash(
    const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path.size() > 1 && path.back() == '/' && !routes_.count({req.method, path}) &&
      routes_.count({req.method, path.substr(0, path.size() - 1)})) {
    res.status = req.method == "GET" ? 301 : 307;
    res.set_header("Location", path.substr(0, path.size() - 1));
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

bool HttpEngine::ListenAndServe(int port) {
  int sock = -1;
  server_.set_socket_options([&sock](int s) {
    SetSocketOptions(s);
    sock = s;
  });
  if (!server_.bind_to_port("::", port)) {
    // No IPv6 on this host: every IPv4 address alone.
    if (!server_.bind_to_port("0.0.0.0", port)) return false;
  }
  if (sock >= 0) ::listen(sock, kBacklog);
  return server_.listen_after_bind();
}

}  // namespace korvadel
