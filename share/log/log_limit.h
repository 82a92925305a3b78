// How much of the log the lines that a client can have the service write at
// will may take: a line the same as the last one of its kind once a while,
// all such lines together within a budget of bytes a second, and a count of
// the others, a line per kind.
#ifndef KORVADEL_SHARE_LOG_LOG_LIMIT_H_
#define KORVADEL_SHARE_LOG_LOG_LIMIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvadel {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // A budget of `bytesPerInterval` bytes each `interval`, shared by every
  // kind, of which a quiet log saves up at most `burstBytes` (it starts
  // with them).
  LogRateLimit(Clock::duration interval, uint64_t bytesPerInterval, uint64_t burstBytes);

  // Offers `line` of `kind`, which takes `bytes` of the log once written,
  // at `now`. Returns true when it is to be written, and spends its bytes;
  // false when it is left out, and counts it for its kind. A line is left
  // out when it is the same text as the last line of its kind written less
  // than an interval ago (a request sent in a loop), or when the budget
  // holds less than `bytes` (many requests, each a little different). So a
  // few users' distinct lines are all written, and a flood of them costs
  // the log bytesPerInterval an interval, whatever its lines hold and
  // however many kinds it spans.
  //
  // Kinds are texts of the program, never values of a request, and only the
  // last line of each is kept, so the limit holds as many lines as the
  // program has kinds. Not synchronized: the logger calls it under its lock.
  bool admit(std::string_view kind, std::string_view line, uint64_t bytes, Clock::time_point now);

  // Spends `bytes` that are written whatever the budget holds (the count
  // lines): the budget may go below zero, and no limited line is written
  // until it has been paid back. So the counts too stay within the budget
  // over time.
  void spend(uint64_t bytes, Clock::time_point now);

  // The kinds whose count is due, in the order of their names, each with
  // its count, which starts again from zero: those whose first line left
  // out since their last count is an interval or more before `now` (every
  // kind with a count, with `all`). So each kind costs at most one count
  // line an interval, and the end of a burst is told even when no line of
  // its kind follows.
  std::vector<std::pair<std::string, uint64_t>> takeLeftOut(Clock::time_point now,
                                                            bool all = false);

 private:
  struct Kind {
    std::string lastLine;
    Clock::time_point lastWritten;
    bool written = false;  // lastLine and lastWritten hold a line
    uint64_t leftOut = 0;
    Clock::time_point firstLeftOut;  // of those counted in leftOut
  };

  // Adds what the time since the last refill earns, up to burstBytes_.
  void refill(Clock::time_point now);

  const Clock::duration interval_;
  const double bytesPerInterval_;
  const double burstBytes_;
  double budget_;  // bytes; below zero after unrefusable spending
  Clock::time_point refilled_;
  // By name, so that counts come out in one order.
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_LOG_LOG_LIMIT_H_
