/*
 * One byte budget, refilled with elapsed time, is shared by all kinds; for each kind the last
 * written line and a count of the lines left out are kept, which takeLeftOut hands out.
 */
#include "share/log/log_limit.h"

#include <algorithm>
#include <utility>

namespace korvadel {

LogRateLimit::LogRateLimit(Clock::duration interval, uint64_t bytesPerInterval, uint64_t burstBytes)
    : interval_(interval),
      bytesPerInterval_(static_cast<double>(bytesPerInterval)),
      burstBytes_(static_cast<double>(burstBytes)),
      budget_(static_cast<double>(burstBytes)) {}

void LogRateLimit::refill(Clock::time_point now) {
  if (now <= refilled_) return;
  // Fractions of an interval count: with a one-second interval and 1000 bytes per interval, 250 ms
  // since the last refill adds 250 bytes.
  const double intervals =
      std::chrono::duration<double>(now - refilled_) / std::chrono::duration<double>(interval_);
  budget_ = std::min(burstBytes_, budget_ + intervals * bytesPerInterval_);
  refilled_ = now;
}

bool LogRateLimit::admit(std::string_view kind, std::string_view line, uint64_t bytes,
                         Clock::time_point now) {
  refill(now);
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) found = kinds_.emplace(std::string(kind), Kind{}).first;
  Kind& k = found->second;
  const bool repeat = k.written && line == k.lastLine && now - k.lastWritten < interval_;
  if (repeat || budget_ < static_cast<double>(bytes)) {
    // Left-out lines spend nothing; the first of a run stamps firstLeftOut, and later ones only
    // add to the count.
    if (k.leftOut++ == 0) k.firstLeftOut = now;
    return false;
  }
  budget_ -= static_cast<double>(bytes);
  k.lastLine.assign(line);
  k.lastWritten = now;
  k.written = true;
  return true;
}

void LogRateLimit::spend(uint64_t bytes, Clock::time_point now) {
  refill(now);
  budget_ -= static_cast<double>(bytes);
}

std::vector<std::pair<std::string, uint64_t>> LogRateLimit::takeLeftOut(Clock::time_point now,
                                                                        bool all) {
  std::vector<std::pair<std::string, uint64_t>> due;
  for (auto& [kind, k] : kinds_) {
    // With a one-second interval, a kind whose first left-out line came at 0.3 s is due at 1.3 s,
    // not before.
    if (k.leftOut == 0 || (!all && now - k.firstLeftOut < interval_)) continue;
    due.emplace_back(kind, std::exchange(k.leftOut, 0));
  }
  return due;
}

}  // namespace korvadel
