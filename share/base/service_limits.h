// Every bound the service puts on what a client can make it hold or do, in
// one place. Each is checked where the input first arrives, and each has an
// answer of its own (a status and a message), so that a hostile request
// costs little and the service keeps serving everyone else.
#ifndef KORVADEL_SHARE_BASE_SERVICE_LIMITS_H_
#define KORVADEL_SHARE_BASE_SERVICE_LIMITS_H_

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace korvadel {

// The request line and all header lines together; more gets 431 and the
// connection closes. Browsers send well under 4 KiB.
inline constexpr size_t maxHeaderBytes = 16 * 1024;
// Header lines per request; more gets 431. Browsers send about twenty.
inline constexpr size_t maxHeaderCount = 100;
// A form body of the two POST routes; more gets 413. The form holds one
// short field. Other routes take no body at all.
inline constexpr size_t maxBodyBytes = 16 * 1024;

// A body past maxBodyBytes is still read, and dropped, up to this much in
// all before its 413 goes out: closing a connection with bytes unread
// resets it, and the reset would take the answer with it. A body declared
// longer is answered at once.
inline constexpr size_t maxDroppedBodyBytes = 1 << 20;

// Open connections at once. Near the limit the connection that has waited
// longest without sending a request is closed to make room, so idle clients
// cannot lock everyone else out; past it, new connections are closed at once.
inline constexpr unsigned maxConnections = 1024;
// Room kept free for new clients by closing idle connections.
inline constexpr unsigned connectionReserve = 32;
// A request, from its connection's start or its first line to its last
// byte, must arrive within this; a slow client is then cut off.
inline constexpr std::chrono::seconds requestDeadline{30};
// A keep-alive connection with no request in flight closes after this, and
// so does one whose answer the client has stopped reading.
inline constexpr std::chrono::seconds idleTimeout{60};
// Memory the HTTP engine may use per connection for the request line, the
// headers and its own bookkeeping: bounds what one connection can hold.
inline constexpr size_t connectionMemory = 32 * 1024;

// A platform call that has not answered by then fails as the gateway being
// unreachable does.
inline constexpr std::chrono::seconds gatewayDeadline{30};

// The search texts kept between list pages: about 30,000 applications' worth
// of short titles, a few megabytes at most.
inline constexpr std::size_t searchTextCacheBytes = 8 << 20;

// User and deploy IDs are path components, which a file system limits to
// 255 bytes; longer ones are refused before anything else is done with them.
inline constexpr size_t maxIdBytes = NAME_MAX;

// The log file rotates before a line would take it past logFileBytes:
// korvadel.log becomes korvadel.log.1, and so on up to logFilesKept, the
// oldest going. So the log never holds more than 16 MiB on disk, whatever
// a client does, and /tovapp/var keeps room for the state files; 4 MiB is
// still weeks of an ordinary service's lines, and tens of thousands of
// shares and unshares.
inline constexpr uint64_t logFileBytes = 4 << 20;
inline constexpr int logFilesKept = 3;
// One line at most, newline included; a longer one is cut and says so.
// Far above any line the service writes of its own (a command's output is
// a few hundred bytes); what a client sends reaches a line only cut to
// maxLoggedValueBytes a value.
inline constexpr size_t maxLogLineBytes = 16 * 1024;
// Each value a client chose (an ID, a header's value) is cut to this in a
// log line or an error message, with its whole length noted (cutValue):
// enough to tell any real ID or host, and a line stays a few hundred bytes.
inline constexpr size_t maxLoggedValueBytes = 200;
// Lines that a client can have written at will (refused requests, their
// audit lines, requests that change nothing): a line the same as the last
// of its kind is written at most once a repeatedLineInterval, and all such
// lines together, whatever their kind, spend at most
// limitedLogBytesPerSecond, with a quiet log's savings capped at
// limitedLogBurstBytes; the others are counted, a line per kind. So a few
// users' requests are all written, and the heaviest flood grows the log by
// about 3 KiB a second: the three full files kept beside the current one
// (12 MiB) hold more than an hour of it.
inline constexpr std::chrono::seconds repeatedLineInterval{1};
inline constexpr uint64_t limitedLogBytesPerSecond = 3 * 1024;
inline constexpr uint64_t limitedLogBurstBytes = 16 * 1024;

// Each of the share state's two files, as a save writes it: a share that
// would take either past it is refused. Without it the files grow with
// every share, and no reserve set aside ahead (storage.h) could promise
// that taking access away is saved on a full disk. The longest record,
// two 255-byte IDs of control characters each escaped to six bytes, is
// about 3 KiB, so this holds at least 340 shares, and some 20,000 of
// IDs as long as the platform's usually are.
inline constexpr uint64_t maxShareFileBytes = 1 << 20;

// How long the stop task lets requests in flight finish before it undoes
// the mounts.
inline constexpr std::chrono::seconds stopGrace{5};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_SERVICE_LIMITS_H_
