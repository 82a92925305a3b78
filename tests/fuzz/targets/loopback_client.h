// A client for fuzzing a server in the same process: one connection per
// input, the request written in pieces the input chooses.
#ifndef KORVADEL_TESTS_FUZZ_TARGETS_LOOPBACK_CLIENT_H_
#define KORVADEL_TESTS_FUZZ_TARGETS_LOOPBACK_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvadel_fuzz {

// How the client ends its side of a connection.
enum class Ending {
  // Half-closes once the request is written and reads until the server
  // closes: the end of input is part of what the server must cope with.
  // libmicrohttpd takes a half-close for the client going away, so an answer
  // may or may not come.
  kHalfClose,
  // Keeps its side open and reads until one whole answer (as its
  // Content-Length counts) is in, or the server closes.
  kAnswer,
};

struct Reply {
  // The loopback address the connection came from; each connection gets
  // its own, so the server's view of a request names the input it belongs
  // to even when it arrives after the client has moved on.
  std::string source;
  std::string answer;  // every byte the server sent
  std::string end;     // how the reading ended, for a report
};

// Connects to 127.0.0.1:`port`, writes `request` in writes of at most
// `chunk` bytes with Nagle off (each write leaves as a segment of its own),
// ends as `ending` says or once `timeout` has passed, and resets the
// connection, so that the server never holds it after the exchange. A server
// that stops reading early (it answered and hung up) ends the writing, not
// the exchange. Aborts the run when the connection cannot be made: nothing
// is tested then.
Reply Exchange(int port, std::string_view request, size_t chunk, Ending ending,
               std::chrono::milliseconds timeout);

// The status code of an answer's status line, or 0 when there is none.
int StatusOf(std::string_view answer);

// The body of a connection's only answer: what follows its header block.
// `ok` is false unless the header block announces exactly that many bytes
// in its Content-Length, so a cut or doubled answer never passes as a body.
struct Body {
  bool ok = false;
  std::string bytes;
};
Body BodyOf(std::string_view answer);

}  // namespace korvadel_fuzz

#endif  // KORVADEL_TESTS_FUZZ_TARGETS_LOOPBACK_CLIENT_H_
