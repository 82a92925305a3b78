/*
 * Tracks each connection's phase and start time under one mutex, while a thread started by the
 * constructor cuts every connection past its deadline. The engine reports a connection through
 * opened, then requestStarted, requestReceived and requestDone for each request, then closed. A
 * cut only shuts the socket down; the entry stays, counted in cut_, until closed erases it. opened
 * also cuts the longest-waiting connections while more than maxConnections minus reserve remain
 * uncut.
 */
#include "share/http/connection_watch.h"

#include <sys/socket.h>

namespace korvadel {

namespace {
constexpr std::chrono::milliseconds checkEvery{250};
}  // namespace

// watcher_ is declared last, so the thread starts only after limits_, mu_ and entries_ exist.
ConnectionWatch::ConnectionWatch(ConnectionWatchLimits limits)
    : limits_(limits), watcher_([this] { watch(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // Setting stopping_ under mu_ wakes the watcher's wait at once, so join does not wait out a full
  // check interval.
  watcher_.join();
}

void ConnectionWatch::opened(const void* key, int fd) {
  absl::MutexLock lock(&mu_);
  // A new connection starts unserved, so its wait for a first request counts against
  // requestDeadline, not idleTimeout.
  entries_[key] = Entry{fd, Phase::waiting, Clock::now(), false, false};
  makeRoom();
}

void ConnectionWatch::requestStarted(const void* key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // A first request's deadline runs from the connection's start.
  if (it->second.served) it->second.since = Clock::now();
  it->second.phase = Phase::receiving;
}

void ConnectionWatch::requestReceived(const void* key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) it->second.phase = Phase::answering;
}

void ConnectionWatch::requestDone(const void* key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.phase = Phase::waiting;
  it->second.since = Clock::now();
  it->second.served = true;
}

// The socket is closed only after this returns, so a shutdown under mu_
// never reaches a descriptor that has been reused meanwhile.
void ConnectionWatch::closed(const void* key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The bool adds one only for an entry that was shut down, keeping cut_ equal to the cut entries
  // still present.
  cut_ -= it->second.cut;
  entries_.erase(it);
}

void ConnectionWatch::cut(Entry& entry) {
  if (entry.cut) return;
  ::shutdown(entry.fd, SHUT_RDWR);
  entry.cut = true;
  ++cut_;
}

void ConnectionWatch::makeRoom() {
  // Example: maxConnections 100 and reserve 10 leave room for 90; the opening that makes 91 uncut
  // entries cuts the oldest waiting one.
  const size_t room = limits_.maxConnections - limits_.reserve;
  size_t open = entries_.size() - cut_;
  while (open > room) {
    Entry* oldest = nullptr;
    for (auto& [key, entry] : entries_) {
      if (entry.cut || entry.phase != Phase::waiting) continue;
      if (oldest == nullptr || entry.since < oldest->since) oldest = &entry;
    }
    // Every connection is busy with a request: the engine's own limit
    // turns newcomers away.
    if (oldest == nullptr) return;
    cut(*oldest);
    --open;
  }
}

void ConnectionWatch::watch() {
  absl::MutexLock lock(&mu_);
  for (;;) {
    // Wakes every 250 ms or as soon as stopping_ turns true, so a deadline can be enforced up to a
    // quarter second late.
    mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(checkEvery));
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    for (auto& [key, entry] : entries_) {
      const bool idle = entry.phase == Phase::waiting && entry.served;
      std::chrono::milliseconds allowed = idle ? limits_.idleTimeout : limits_.requestDeadline;
      // Receiving, and waiting before a first request, are held to requestDeadline; answering has
      // no limit, and cut skips entries already shut down.
      if (entry.phase != Phase::answering && now - entry.since > allowed) cut(entry);
    }
  }
}

}  // namespace korvadel
