#include "share/log/log_limit.h"

#include <utility>

namespace korvadel {

LogRateLimit::LogRateLimit(Clock::duration interval, int burst)
    : interval_(interval), burst_(burst) {}

std::optional<uint64_t> LogRateLimit::admit(std::string_view kind, std::string_view line,
                                            Clock::time_point now) {
  auto [it, first] = kinds_.try_emplace(absl::string_view(kind.data(), kind.size()));
  Kind& k = it->second;
  if (!first) {
    const bool repeat = line == k.lastLine && now - k.lastWritten < interval_;
    if (now - k.windowStart >= interval_) {
      k.windowStart = now;
      k.writtenInWindow = 0;
    }
    if (repeat || k.writtenInWindow >= burst_) {
      ++k.leftOut;
      return std::nullopt;
    }
  } else {
    k.windowStart = now;
  }
  ++k.writtenInWindow;
  k.lastLine.assign(line);
  k.lastWritten = now;
  return std::exchange(k.leftOut, 0);
}

std::vector<std::pair<std::string, uint64_t>> LogRateLimit::takeLeftOut(Clock::time_point now,
                                                                        bool all) {
  std::vector<std::pair<std::string, uint64_t>> overdue;
  for (auto& [kind, k] : kinds_) {
    if (k.leftOut == 0 || (!all && now - k.lastWritten < interval_)) continue;
    overdue.emplace_back(kind, std::exchange(k.leftOut, 0));
  }
  return overdue;
}

}  // namespace korvadel
