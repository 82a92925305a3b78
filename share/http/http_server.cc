#include "share/http/http_server.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "share/base/local_time.h"
#include "share/base/service_limits.h"
#include "share/http/connection_watch.h"
#include "share/http/url_form.h"
#include "share/http/worker_pool.h"
#include "share/log/log.h"

namespace korvadel {
namespace {

using Clock = std::chrono::steady_clock;

// Threads that read and write connections; they never wait on a handler.
constexpr unsigned pollThreads = 2;

// Workers for the handlers that wait. Their work is mostly the service's
// own CPU (a list page) or a short command, so twice the cores keeps the
// cores busy; each worker can hold a whole page's platform answer and rows,
// so more would only add memory (on 2 cores, 8 workers held a third more at
// the peak than 4, for no more pages a second).
unsigned workerThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::max(4u, 2 * (cores == 0 ? 1 : cores));
}

// The post processor's own buffer, for field names and values in pieces.
constexpr size_t formBuffer = 1024;

struct Route {
  HttpHandler handler;
  HttpEngine::Work work;
};

// One request from its first line to its completion.
struct Exchange {
  enum class Stage { headers, body, running, answered, done };

  Clock::time_point start = Clock::now();
  Stage stage = Stage::headers;
  HttpRequest req;
  const Route* route = nullptr;
  // A multipart form's parser; a URL-encoded form is parsed by the engine
  // itself (parseUrlEncodedForm), which keeps a field's whole name, and any
  // other body is no form.
  MHD_PostProcessor* form = nullptr;
  bool urlEncoded = false;
  std::string body;  // at most maxBodyBytes
  // The body is too large: what arrives is counted and dropped, and the
  // 413 goes out once it has all arrived (maxDroppedBodyBytes).
  bool tooLarge = false;
  size_t dropped = 0;
  // The form field being read, when its first value is being kept.
  std::string* field = nullptr;
  std::optional<HttpResponse> answer;  // from a worker
  int status = 0;                      // as queued; 0 before

  ~Exchange() {
    if (form != nullptr) MHD_destroy_post_processor(form);
  }
};

std::string clientAddressOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    return text;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // The dual-stack socket sees IPv4 clients as IPv4-mapped addresses.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return text;
}

std::string clientAddress(const HttpRequest& req) {
  std::string_view forwarded = firstListItem(req.header("X-Forwarded-For"));
  if (!forwarded.empty()) return std::string(forwarded);
  std::string_view real = req.header("X-Real-IP");
  if (!real.empty()) return std::string(real);
  return req.remoteAddr;
}

void reportFailure(const HttpRequest& req, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  writeErrorLine(
      absl::StrFormat("[Recovery] handler failed for %s %s: %s", req.method, req.path, what));
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Runs a handler; one that throws answers 500 with an empty body.
HttpResponse runHandler(const Route& route, const HttpRequest& req) {
  HttpResponse res;
  try {
    route.handler(req, res);
  } catch (...) {
    reportFailure(req, std::current_exception());
    res = HttpResponse();
    res.status = 500;
  }
  return res;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the percent escapes of the path in place. The engine hands the
// path on as a C string, so "%00" stays as it was sent rather than cutting
// the path short.
size_t unescapePath(void*, MHD_Connection*, char* s) {
  char* out = s;
  for (const char* in = s; *in != '\0'; ++in) {
    int hi, lo;
    if (in[0] == '%' && (hi = hexValue(in[1])) >= 0 && (lo = hexValue(in[2])) >= 0 &&
        (hi | lo) != 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

// Every connection is a descriptor, beside those of the log, the platform
// connection and the commands' pipes; the usual soft limit of 1,024 would
// make the engine refuse clients before its own limit.
void makeRoomForConnections() {
  constexpr rlim_t wanted = maxConnections + 256;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Binds `fd` to `addr` and listens; closes it on failure and returns errno.
int bindAndListen(int fd, const sockaddr* addr, socklen_t len) {
  if (::bind(fd, addr, len) == 0 && ::listen(fd, SOMAXCONN) == 0) return 0;
  int err = errno;
  ::close(fd);
  return err;
}

// The listening socket: dual-stack "::", or every IPv4 address where the
// host has no IPv6. No SO_REUSEPORT, so a port that another process holds
// really fails to bind.
absl::StatusOr<int> listenOn(int port) {
  const std::string where = absl::StrFormat("listen on :%d", port);
  int on = 1, off = 0;
  if (int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    int err = bindAndListen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (err == 0) return fd;
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return absl::ErrnoToStatus(err, where);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::ErrnoToStatus(errno, where);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int err = bindAndListen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (err != 0) return absl::ErrnoToStatus(err, where);
  return fd;
}

}  // namespace

struct HttpEngine::Impl {
  std::map<std::pair<std::string, std::string>, Route> routes;  // (method, path)
  ConnectionWatch watch{{maxConnections, connectionReserve,
                         std::chrono::duration_cast<std::chrono::milliseconds>(requestDeadline),
                         std::chrono::duration_cast<std::chrono::milliseconds>(idleTimeout)}};
  std::unique_ptr<WorkerPool> workers;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  absl::Mutex mu;
  size_t inFlight ABSL_GUARDED_BY(mu) = 0;
  // No more work for the workers.
  bool closing ABSL_GUARDED_BY(mu) = false;

  ~Impl() {
    // libmicrohttpd must not stop with a connection set aside: the workers
    // take no new work, finish what they have, and resume every connection
    // before the daemon goes.
    {
      absl::MutexLock lock(&mu);
      closing = true;
    }
    workers.reset();
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  const Route* find(const std::string& method, const std::string& path) const {
    auto it = routes.find({method, path});
    return it == routes.end() ? nullptr : &it->second;
  }

  // The refusal for a request whose headers break a limit, if any.
  std::optional<HttpResponse> admit(Exchange& ex, MHD_Connection* conn);
  MHD_Result dispatch(Exchange& ex, MHD_Connection* conn);
  MHD_Result queue(Exchange& ex, MHD_Connection* conn, HttpResponse res);

  // libmicrohttpd's callbacks.
  static void* onRequestLine(void* cls, const char* uri, MHD_Connection* conn);
  static MHD_Result onAccess(void* cls, MHD_Connection* conn, const char* url, const char* method,
                             const char* version, const char* upload, size_t* uploadSize,
                             void** reqCls);
  static void onCompleted(void* cls, MHD_Connection* conn, void** reqCls,
                          MHD_RequestTerminationCode toe);
  static void onConnection(void* cls, MHD_Connection* conn, void** socketCtx,
                           MHD_ConnectionNotificationCode code);
  static MHD_Result onHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                             const char* value, size_t valueSize);
  static MHD_Result onField(void* cls, MHD_ValueKind, const char* key, const char* filename,
                            const char* contentType, const char* transferEncoding, const char* data,
                            uint64_t off, size_t size);
};

void* HttpEngine::Impl::onRequestLine(void* cls, const char*, MHD_Connection* conn) {
  auto* self = static_cast<Impl*>(cls);
  self->watch.requestStarted(conn);
  {
    absl::MutexLock lock(&self->mu);
    ++self->inFlight;
  }
  return new Exchange;
}

MHD_Result HttpEngine::Impl::onHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                                      const char* value, size_t valueSize) {
  auto* req = static_cast<HttpRequest*>(cls);
  req->headers.emplace_back(std::string(key, keySize),
                            value == nullptr ? std::string() : std::string(value, valueSize));
  return MHD_YES;
}

// Keeps the first value of each field; the engine calls this with a value
// in pieces, `off` 0 on the first.
MHD_Result HttpEngine::Impl::onField(void* cls, MHD_ValueKind, const char* key,
                                     const char* filename, const char*, const char*,
                                     const char* data, uint64_t off, size_t size) {
  auto* ex = static_cast<Exchange*>(cls);
  if (off == 0) {
    ex->field = nullptr;
    if (filename == nullptr && key != nullptr && !ex->req.form.contains(key)) {
      ex->field = &ex->req.form[key];
    }
  }
  if (ex->field != nullptr && size > 0) ex->field->append(data, size);
  return MHD_YES;
}

std::optional<HttpResponse> HttpEngine::Impl::admit(Exchange& ex, MHD_Connection* conn) {
  const HttpRequest& req = ex.req;
  const MHD_ConnectionInfo* size =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  const size_t headerBytes = size == nullptr ? 0 : size->header_size;
  if (headerBytes > maxHeaderBytes || req.headers.size() > maxHeaderCount) {
    return textResponse(431, "request header fields too large\n");
  }
  // Bodies are never inflated: a few compressed bytes could stand for
  // gigabytes.
  std::string_view encoding = trimBlanks(req.header("Content-Encoding"));
  if (!encoding.empty() && !equalsIgnoreCase(encoding, "identity")) {
    return textResponse(415, "content encoding not supported\n");
  }

  std::string_view length = req.header("Content-Length");
  uint64_t declared = 0;
  if (!length.empty()) {
    // The engine has refused a length that is not a number already.
    std::from_chars(length.data(), length.data() + length.size(), declared);
  }
  const bool hasBody = !req.header("Transfer-Encoding").empty() || declared > 0;
  if (hasBody && req.method != "POST") {
    return textResponse(413, "request body not allowed\n");
  }
  if (declared > maxDroppedBodyBytes) return textResponse(413, "request body too large\n");
  if (declared > maxBodyBytes) {
    ex.tooLarge = true;
    return std::nullopt;
  }

  ex.route = find(req.method, req.path);
  if (ex.route != nullptr && req.method == "POST") {
    const std::string_view type = req.header("Content-Type");
    ex.urlEncoded = isUrlEncodedForm(type);
    // Only an exact multipart type reaches the engine's parser, which would
    // take "application/x-www-form-urlencodedX" as URL-encoded and cut its
    // names at a NUL; and only when it is the one type sent, since the
    // parser reads the header again by itself. NULL for a multipart body
    // without a boundary: then, as for any other body, there are no fields.
    if (isMultipartForm(type) && req.headerCount("Content-Type") == 1) {
      ex.form = MHD_create_post_processor(conn, formBuffer, &onField, &ex);
    }
  }
  return std::nullopt;
}

MHD_Result HttpEngine::Impl::queue(Exchange& ex, MHD_Connection* conn, HttpResponse res) {
  // The body is handed over without a copy and freed once it is sent.
  auto* body = new std::string(std::move(res.body));
  MHD_Response* answer = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
  if (answer == nullptr) {
    delete body;
    return MHD_NO;
  }
  for (const auto& [name, value] : res.headers) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  MHD_add_response_header(answer, "X-Content-Type-Options", "nosniff");
  ex.status = res.status;
  ex.stage = Exchange::Stage::done;
  MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(res.status), answer);
  MHD_destroy_response(answer);
  return queued;
}

MHD_Result HttpEngine::Impl::dispatch(Exchange& ex, MHD_Connection* conn) {
  const HttpRequest& req = ex.req;
  if (ex.route == nullptr) {
    // A path that differs from a route only by a final slash is sent there.
    const std::string& path = req.path;
    if (path.size() > 1 && path.back() == '/' &&
        find(req.method, path.substr(0, path.size() - 1)) != nullptr) {
      HttpResponse res;
      res.status = req.method == "GET" ? 301 : 307;
      res.setHeader("Location", path.substr(0, path.size() - 1));
      return queue(ex, conn, std::move(res));
    }
    return queue(ex, conn, textResponse(404, "404 page not found"));
  }
  if (ex.route->work == Work::quick) {
    return queue(ex, conn, runHandler(*ex.route, req));
  }
  // Set aside until a worker has the answer; the connection's thread goes
  // on with the others meanwhile.
  absl::MutexLock lock(&mu);
  if (closing) return queue(ex, conn, textResponse(503, "server is stopping\n"));
  ex.stage = Exchange::Stage::running;
  MHD_suspend_connection(conn);
  workers->submit([&ex, conn] {
    ex.answer = runHandler(*ex.route, ex.req);
    ex.stage = Exchange::Stage::answered;
    MHD_resume_connection(conn);
  });
  return MHD_YES;
}

MHD_Result HttpEngine::Impl::onAccess(void* cls, MHD_Connection* conn, const char* url,
                                      const char* method, const char*, const char* upload,
                                      size_t* uploadSize, void** reqCls) {
  auto* self = static_cast<Impl*>(cls);
  auto* ex = static_cast<Exchange*>(*reqCls);
  switch (ex->stage) {
    case Exchange::Stage::headers: {
      ex->stage = Exchange::Stage::body;
      ex->req.method = method;
      ex->req.path = url;
      ex->req.remoteAddr = clientAddressOf(conn);
      MHD_get_connection_values_n(conn, MHD_HEADER_KIND, &onHeader, &ex->req);
      if (std::optional<HttpResponse> refused = self->admit(*ex, conn)) {
        return self->queue(*ex, conn, std::move(*refused));
      }
      return MHD_YES;
    }
    case Exchange::Stage::body:
      if (*uploadSize > 0) {
        if (ex->tooLarge || ex->body.size() + *uploadSize > maxBodyBytes) {
          ex->tooLarge = true;
          ex->dropped += ex->body.size() + *uploadSize;
          ex->body = std::string();
          *uploadSize = 0;
          if (ex->dropped > maxDroppedBodyBytes) {
            return self->queue(*ex, conn, textResponse(413, "request body too large\n"));
          }
          return MHD_YES;
        }
        ex->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
      }
      if (ex->tooLarge) {
        return self->queue(*ex, conn, textResponse(413, "request body too large\n"));
      }
      // The form is parsed whole: fed piece by piece as it arrived, the
      // parser hands a value over in pieces whose starts cannot be told from
      // the start of the next value.
      if (ex->urlEncoded) {
        parseUrlEncodedForm(ex->body, ex->req.form);
      } else if (ex->form != nullptr && !ex->body.empty()) {
        MHD_post_process(ex->form, ex->body.data(), ex->body.size());
      }
      self->watch.requestReceived(conn);
      return self->dispatch(*ex, conn);
    case Exchange::Stage::answered:
      return self->queue(*ex, conn, std::move(*ex->answer));
    case Exchange::Stage::running:
    case Exchange::Stage::done:
      // Whatever still arrives after an answer is dropped.
      *uploadSize = 0;
      return MHD_YES;
  }
  return MHD_NO;
}

void HttpEngine::Impl::onCompleted(void* cls, MHD_Connection* conn, void** reqCls,
                                   MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  auto* ex = static_cast<Exchange*>(*reqCls);
  *reqCls = nullptr;
  if (ex == nullptr) return;
  if (ex->status != 0) {
    std::chrono::duration<double, std::milli> latency = Clock::now() - ex->start;
    writeRequestLine(formatAccessLine(ex->req, ex->status, latency.count()));
  }
  delete ex;
  self->watch.requestDone(conn);
  absl::MutexLock lock(&self->mu);
  --self->inFlight;
}

void HttpEngine::Impl::onConnection(void* cls, MHD_Connection* conn, void**,
                                    MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) self->watch.opened(conn, info->connect_fd);
  } else {
    self->watch.closed(conn);
  }
}

std::string formatAccessLine(const HttpRequest& req, int status, double latency_ms) {
  const std::string stamp = formatLocalTime(time(nullptr), "%Y/%m/%d - %H:%M:%S");
  return absl::StrFormat("[HTTP] %s | %3d | %10.3fms | %15s | %-7s \"%s\"", stamp, status,
                         latency_ms, clientAddress(req), req.method, req.path);
}

HttpEngine::HttpEngine() : impl_(std::make_unique<Impl>()) {}

HttpEngine::~HttpEngine() = default;

void HttpEngine::handle(const std::string& method, const std::string& path, HttpHandler handler,
                        Work work) {
  impl_->routes[{method, path}] = Route{std::move(handler), work};
}

absl::Status HttpEngine::start(int port) {
  makeRoomForConnections();
  absl::StatusOr<int> fd = listenOn(port);
  if (!fd.ok()) return fd.status();
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    impl_->port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  impl_->workers = std::make_unique<WorkerPool>(workerThreads());
  Impl* self = impl_.get();
  // Two different bounds on a connection's time. The watch cuts off a
  // request that does not arrive in time and a connection idle between
  // requests, but never one whose answer is under way. libmicrohttpd's own
  // timeout ends a connection on which nothing has moved for idleTimeout,
  // which, besides, is the one bound on a client that asks for a page and
  // then stops reading it: its answer would otherwise hold the connection,
  // and its place under maxConnections, for as long as the client likes.
  impl_->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
      &Impl::onAccess, self, MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_THREAD_POOL_SIZE,
      pollThreads, MHD_OPTION_CONNECTION_LIMIT, maxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(idleTimeout.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      connectionMemory, MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, self,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, self, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::onConnection, self, MHD_OPTION_UNESCAPE_CALLBACK, &unescapePath, nullptr,
      MHD_OPTION_END);
  // From here the engine owns the listening socket and closes it at stop.
  if (impl_->daemon == nullptr) {
    ::close(*fd);
    return absl::InternalError(
        absl::StrFormat("start the HTTP server on :%d: libmicrohttpd refused to start", port));
  }
  return absl::OkStatus();
}

int HttpEngine::port() const { return impl_->port; }

void HttpEngine::stopAccepting() {
  if (impl_->daemon == nullptr) return;
  MHD_socket fd = MHD_quiesce_daemon(impl_->daemon);
  if (fd != MHD_INVALID_SOCKET) ::close(fd);
}

bool HttpEngine::waitIdle(std::chrono::milliseconds timeout) {
  absl::MutexLock lock(&impl_->mu);
  return impl_->mu.AwaitWithTimeout(
      absl::Condition(
          +[](size_t* inFlight) { return *inFlight == 0; }, &impl_->inFlight),
      absl::FromChrono(timeout));
}

}  // namespace korvadel
