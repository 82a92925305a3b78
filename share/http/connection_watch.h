// Keeps every open connection of the HTTP engine within its time and makes
// room for new clients: a connection whose request does not arrive in time,
// or that stays idle too long, is cut off; near the connection limit the one
// that has waited longest without a request is closed for a newcomer.
// Connections in the middle of a request or its answer are never disturbed
// for room.
//
// A connection is cut off by shutting its socket down; the engine then sees
// the peer gone and closes and forgets it as usual.
#ifndef KORVADEL_SHARE_HTTP_CONNECTION_WATCH_H_
#define KORVADEL_SHARE_HTTP_CONNECTION_WATCH_H_

#include <chrono>
#include <thread>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace korvadel {

struct ConnectionWatchLimits {
  unsigned maxConnections;
  unsigned reserve;                           // kept free by closing idle ones
  std::chrono::milliseconds requestDeadline;  // to receive a whole request
  std::chrono::milliseconds idleTimeout;      // between requests
};

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a thread that checks the deadlines a few times a second.
  explicit ConnectionWatch(ConnectionWatchLimits limits);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // `key` names the connection in the calls below; `fd` is its socket,
  // which stays open until closed(key) has returned.
  void opened(const void* key, int fd);
  // The request line has arrived: the rest of the request must follow
  // within the request deadline.
  void requestStarted(const void* key);
  // The whole request is in; no deadline while it is answered.
  void requestReceived(const void* key);
  // The answer is sent; the connection waits for its next request.
  void requestDone(const void* key);
  void closed(const void* key);

 private:
  enum class Phase { waiting, receiving, answering };
  struct Entry {
    int fd;
    Phase phase;
    Clock::time_point since;
    bool served;  // has had a request: waiting is idling, not a first request
    bool cut;     // already shut down
  };

  void makeRoom() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void cut(Entry& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void watch() ABSL_LOCKS_EXCLUDED(mu_);

  const ConnectionWatchLimits limits_;
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::unordered_map<const void*, Entry> entries_ ABSL_GUARDED_BY(mu_);
  // Entries shut down but not closed yet.
  size_t cut_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread watcher_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_CONNECTION_WATCH_H_
