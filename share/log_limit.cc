/*
 * Lets through at most one line per kind each interval, and reports with each admitted line how
 * many were left out before it.
 */
#include "log_limit.h"

#include <utility>

namespace korvadel {

LogRateLimit::LogRateLimit(Clock::duration interval) : interval_(interval) {}

std::optional<uint64_t> LogRateLimit::admit(std::string_view kind, Clock::time_point now) {
  auto [it, first] = kinds_.try_emplace(absl::string_view(kind.data(), kind.size()));
  Kind& k = it->second;
  if (!first && now - k.lastWritten < interval_) {
    ++k.leftOut;
    return std::nullopt;
  }
  k.lastWritten = now;
  return std::exchange(k.leftOut, 0);
}

}  // namespace korvadel
