#include "share/log/log_limit.h"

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
