#include "tests/fuzz/targets/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "share/http/http_request.h"
#include "tests/fuzz/targets/fuzz_check.h"

namespace korvadel_fuzz {
namespace {

using Clock = std::chrono::steady_clock;

// libFuzzer's -timeout runs on SIGALRM, set without SA_RESTART, every few
// seconds: any blocking call below may fail with EINTR, and is then carried
// on, never taken for the server's doing.

// A loopback address of its own for each connection: all of 127/8 reaches
// this host. The cycle is far longer than any request can linger.
std::string NextSource() {
  static uint32_t n = 0;
  n = n % 0xfffe + 1;
  return "127.1." + std::to_string(n >> 8) + "." + std::to_string(n & 0xff);
}

// The socket, or -1 with the cause in `err`.
int Connect(int port, const std::string& source, int& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  err = errno;
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted, the connection goes on being made: its outcome is in
    // SO_ERROR once the socket is writable.
    err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return -1;
    }
  }
  err = 0;
  return fd;
}

// Reads until the peer closes or resets, the deadline, or (with
// Ending::kAnswer) a whole answer; says in `end` which it was.
std::string Read(int fd, Ending ending, Clock::time_point deadline, std::string& end) {
  std::string answer;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      end = "no more within the time allowed";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      end = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (ready == 0) continue;  // the deadline, seen above
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end = std::string("recv: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      end = "the server closed";
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
    if (ending == Ending::kAnswer && BodyOf(answer).ok) {
      end = "a whole answer";
      break;
    }
  }
  return answer;
}

// Closes with a reset rather than a FIN. libmicrohttpd can miss a FIN that
// arrives with the last bytes it reads, and then holds the connection until
// the request deadline: about one input in ten left such a connection
// behind, hundreds at a time, each a descriptor and a place under the
// engine's connection limit, where it would start turning the next inputs
// away. A reset is always seen, so each input's connection is gone from the
// engine soon after the input.
void Abort(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

Reply Exchange(int port, std::string_view request, size_t chunk, Ending ending,
               std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Reply reply{NextSource(), "", ""};
  int err = 0;
  int fd = Connect(port, reply.source, err);
  FUZZ_REQUIRE(
      fd >= 0, "the engine accepts a connection",
      "port " + std::to_string(port) + " from " + reply.source + ": " + std::strerror(err));
  while (!request.empty()) {
    size_t n = std::min(chunk, request.size());
    // MSG_NOSIGNAL: a server that has hung up makes this fail, not kill us.
    ssize_t sent = ::send(fd, request.data(), n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    request.remove_prefix(static_cast<size_t>(sent));
  }
  if (ending == Ending::kHalfClose) ::shutdown(fd, SHUT_WR);
  reply.answer = Read(fd, ending, deadline, reply.end);
  Abort(fd);
  return reply;
}

int StatusOf(std::string_view answer) {
  // "HTTP/1.1 200 OK"
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  int status = 0;
  std::from_chars(answer.data() + 9, answer.data() + 12, status);
  return status;
}

Body BodyOf(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  std::string_view head = answer.substr(0, end + 2);
  std::string_view rest = answer.substr(end + 4);
  for (size_t line = head.find("\r\n"); line != std::string_view::npos;
       line = head.find("\r\n", line + 2)) {
    std::string_view field = head.substr(line + 2);
    field = field.substr(0, field.find("\r\n"));
    constexpr std::string_view kLength = "Content-Length:";
    if (!korvadel::equalsIgnoreCase(field.substr(0, kLength.size()), kLength)) continue;
    std::string_view digits = korvadel::trimBlanks(field.substr(kLength.size()));
    size_t length = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return {};
    if (rest.size() != length) return {};
    return {true, std::string(rest)};
  }
  return {};
}

}  // namespace korvadel_fuzz
