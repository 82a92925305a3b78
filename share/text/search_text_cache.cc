#include "share/text/search_text_cache.h"

#include <utility>

#include "absl/hash/hash.h"
#include "share/text/search_text.h"

namespace korvadel {
namespace {

// What one kept text costs beyond its bytes: the table's slot and the
// allocations' headers, about.
constexpr std::size_t perText = 128;

}  // namespace

SearchTextCache::SearchTextCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

std::size_t SearchTextCache::Hash::operator()(const KeyView& k) const {
  // The deploy ID alone nearly always tells the rows apart; hashing the
  // title's bytes too would cost as much as the rest of a look-up.
  return absl::HashOf(k.deployID, k.title.size());
}

std::string SearchTextCache::get(std::string_view title, std::string_view deployID) {
  {
    absl::MutexLock lock(&mu_);
    if (auto kept = texts_.find(KeyView{title, deployID}); kept != texts_.end()) {
      return kept->second;
    }
  }
  // Built outside the lock: another thread may build the same text meanwhile,
  // and the first one kept stays.
  std::string text = buildSearchText(title, deployID);
  const std::size_t cost = title.size() + deployID.size() + text.size() + perText;
  absl::MutexLock lock(&mu_);
  if (bytes_ + cost > budget_) {
    texts_.clear();
    bytes_ = 0;
    if (cost > budget_) return text;
  }
  if (texts_.try_emplace(Key{std::string(title), std::string(deployID)}, text).second) {
    bytes_ += cost;
  }
  return text;
}

std::size_t SearchTextCache::bytes() const {
  absl::MutexLock lock(&mu_);
  return bytes_;
}

}  // namespace korvadel
