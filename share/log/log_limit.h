// How often lines that a client can have the service write at will may
// reach the log: a line the same as the last one of its kind once a while,
// distinct lines of a kind up to a budget a while, and a count of the
// others.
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

  // Within each `interval` of a kind, at most `burst` lines of it, and no
  // line twice in a row.
  LogRateLimit(Clock::duration interval, int burst);

  // Offers `line` of `kind` at `now`. Returns how many lines of that kind
  // were left out since the last one written, when this one is to be
  // written; nothing when it is to be left out (it is then counted). A
  // line is left out when it is the same text as the last line of its kind
  // written less than an interval ago (a request sent in a loop), or when
  // `burst` lines of its kind have been written in the interval that began
  // with the first of them (many requests, each a little different). So
  // every distinct line of a few is written, and a flood of them costs the
  // log `burst` lines an interval at most.
  //
  // Kinds are texts of the program, never values of a request, and only the
  // last line of each is kept, so the limit holds as many lines as the
  // program has kinds. Not synchronized: the logger calls it under its lock.
  std::optional<uint64_t> admit(std::string_view kind, std::string_view line,
                                Clock::time_point now);

  // The kinds whose left-out lines no written line can report any more in
  // time: those with a count whose last written line is an interval or more
  // before `now` (or every kind with a count, with `all`), each with its
  // count, which starts again from zero. So that the end of a burst is told
  // even when no line of its kind follows.
  std::vector<std::pair<std::string, uint64_t>> takeLeftOut(Clock::time_point now,
                                                            bool all = false);

 private:
  struct Kind {
    std::string lastLine;
    Clock::time_point lastWritten;
    Clock::time_point windowStart;
    int writtenInWindow = 0;
    uint64_t leftOut = 0;
  };

  const Clock::duration interval_;
  const int burst_;
  absl::flat_hash_map<std::string, Kind> kinds_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_LOG_LIMIT_H_
