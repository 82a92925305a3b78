#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "fuzz_check.h"
#include "http_request.h"

namespace korvadel_fuzz {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback address of its own for each connection: all of 127/8 reaches
// this host. The cycle is far longer than any request can linger.
std::string NextSource() {
  static uint32_t n = 0;
  n = n % 0xfffe + 1;
  return "127.1." + std::to_string(n >> 8) + "." + std::to_string(n & 0xff);
}

int Connect(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or resets, the deadline, or (with
// Ending::kAnswer) a whole answer.
std::string Read(int fd, Ending ending, Clock::time_point deadline) {
  std::string answer;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (ending == Ending::kAnswer && BodyOf(answer).ok) break;
  }
  return answer;
}

}  // namespace

Reply Exchange(int port, std::string_view request, size_t chunk, Ending ending,
               std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Reply reply{NextSource(), ""};
  int fd = Connect(port, reply.source);
  FUZZ_REQUIRE(fd >= 0, "the engine accepts a connection",
               "port " + std::to_string(port) + " from " + reply.source);
  while (!request.empty()) {
    size_t n = std::min(chunk, request.size());
    // MSG_NOSIGNAL: a server that has hung up makes this fail, not kill us.
    ssize_t sent = ::send(fd, request.data(), n, MSG_NOSIGNAL);
    if (sent <= 0) break;
    request.remove_prefix(static_cast<size_t>(sent));
  }
  if (ending == Ending::kHalfClose) ::shutdown(fd, SHUT_WR);
  reply.answer = Read(fd, ending, deadline);
  ::close(fd);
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
