// How often lines that a client can have the service write at will may
// reach the log: one of each kind a while, and a count of the others.
#ifndef KORVADEL_SHARE_LOG_LOG_LIMIT_H_
#define KORVADEL_SHARE_LOG_LOG_LIMIT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace korvadel {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // At most one line of each kind per `interval`.
  explicit LogRateLimit(Clock::duration interval);

  // Offers one line of `kind` at `now`. Returns how many lines of that kind
  // were left out since the last one written, when this one is to be
  // written; nothing when it is to be left out (it is then counted). Kinds
  // are texts of the program, never values of a request, so the table of
  // kinds stays as small as the program's list of them. Not synchronized:
  // the logger calls it under its lock.
  std::optional<uint64_t> admit(std::string_view kind, Clock::time_point now);

  // The kinds whose left-out lines no written line can report any more in
  // time: those with a count whose last written line is an interval or more
  // before `now` (or every kind with a count, with `all`), each with its
  // count, which starts again from zero. So that the end of a burst is told
  // even when no line of its kind follows.
  std::vector<std::pair<std::string, uint64_t>> takeLeftOut(Clock::time_point now,
                                                            bool all = false);

 private:
  struct Kind {
    Clock::time_point lastWritten;
    uint64_t leftOut = 0;
  };

  const Clock::duration interval_;
  absl::flat_hash_map<std::string, Kind> kinds_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_LOG_LIMIT_H_
