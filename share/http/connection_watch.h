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
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace korvadel {

struct ConnectionWatchLimits {
  unsigned maxConnections;
  unsigned reserve;                        // kept free by closing idle ones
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
  // which stays open until Closed(key) has returned.
  void Opened(const void* key, int fd);
  // The request line has arrived: the rest of the request must follow
  // within the request deadline.
  void RequestStarted(const void* key);
  // The whole request is in; no deadline while it is answered.
  void RequestReceived(const void* key);
  // The answer is sent; the connection waits for its next request.
  void RequestDone(const void* key);
  void Closed(const void* key);

 private:
  enum class Phase { kWaiting, kReceiving, kAnswering };
  struct Entry {
    int fd;
    Phase phase;
    Clock::time_point since;
    bool served;  // has had a request: waiting is idling, not a first request
    bool cut;     // already shut down
  };

  void MakeRoom();          // mu_ held
  void Cut(Entry& entry);   // mu_ held
  void Watch();

  const ConnectionWatchLimits limits_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;                            // guarded by mu_
  std::unordered_map<const void*, Entry> entries_;   // guarded by mu_
  size_t cut_ = 0;  // entries shut down but not closed yet; guarded by mu_
  std::thread watcher_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_CONNECTION_WATCH_H_
