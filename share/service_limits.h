// Every bound the service puts on what a client can make it hold or do, in
// one place. Each is checked where the input first arrives, and each has an
// answer of its own (a status and a message), so that a hostile request
// costs little and the service keeps serving everyone else.
#ifndef KORVADEL_SHARE_SERVICE_LIMITS_H_
#define KORVADEL_SHARE_SERVICE_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace korvadel {

// The request line and all header lines together; more gets 431 and the
// connection closes. Browsers send well under 4 KiB.
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Header lines per request; more gets 431. Browsers send about twenty.
inline constexpr size_t kMaxHeaderCount = 100;
// A form body of the two POST routes; more gets 413. The form holds one
// short field. Other routes take no body at all.
inline constexpr size_t kMaxBodyBytes = 16 * 1024;

// Open connections at once. Near the limit the connection that has waited
// longest without sending a request is closed to make room, so idle clients
// cannot lock everyone else out; past it, new connections are closed at once.
inline constexpr unsigned kMaxConnections = 1024;
// Room kept free for new clients by closing idle connections.
inline constexpr unsigned kConnectionReserve = 32;
// A request, from its connection's start or its first line to its last
// byte, must arrive within this; a slow client is then cut off.
inline constexpr std::chrono::seconds kRequestDeadline{30};
// A keep-alive connection with no request in flight closes after this.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// Memory the HTTP engine may use per connection for the request line, the
// headers and its own bookkeeping: bounds what one connection can hold.
inline constexpr size_t kConnectionMemory = 32 * 1024;

// A platform call that has not answered by then fails as the gateway being
// unreachable does.
inline constexpr std::chrono::seconds kGatewayDeadline{30};

// The search texts kept between list pages: about 30,000 applications' worth
// of short titles, a few megabytes at most.
inline constexpr std::size_t kSearchTextCacheBytes = 8 << 20;

// User and deploy IDs are path components, which a file system limits to
// 255 bytes; longer ones are refused before anything else is done with them.
inline constexpr size_t kMaxIdBytes = 255;

// How long the stop task lets requests in flight finish before it undoes
// the mounts.
inline constexpr std::chrono::seconds kStopGrace{5};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_SERVICE_LIMITS_H_
