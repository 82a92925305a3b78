// The search texts of the applications listed lately, kept so that a page of
// the same applications as an earlier one does not build them again: a
// search text depends on nothing but the title and the deploy ID, so a kept
// one is always the one buildSearchText would make.
#ifndef KORVADEL_SHARE_TEXT_SEARCH_TEXT_CACHE_H_
#define KORVADEL_SHARE_TEXT_SEARCH_TEXT_CACHE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace korvadel {

class SearchTextCache {
 public:
  // Keeps texts while their titles, deploy IDs and texts, with a fixed
  // allowance per text for the table, come to at most `budgetBytes`; a text
  // that would go past it empties the cache first, which then fills again
  // from the pages that follow.
  explicit SearchTextCache(std::size_t budgetBytes);

  SearchTextCache(const SearchTextCache&) = delete;
  SearchTextCache& operator=(const SearchTextCache&) = delete;

  // Returns buildSearchText(title, deployID): the kept text, or a new one,
  // which is then kept. Safe to call from many threads at once.
  std::string get(std::string_view title, std::string_view deployID);

  // How many bytes the kept texts count for, by the rule above.
  std::size_t bytes() const;

 private:
  struct Key {
    std::string title;
    std::string deployID;
  };
  struct KeyView {
    std::string_view title;
    std::string_view deployID;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.title, k.deployID}); }
  };
  struct Eq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.title, k.deployID}; }
    static KeyView view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return view(a).title == view(b).title && view(a).deployID == view(b).deployID;
    }
  };

  const std::size_t budget_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<Key, std::string, Hash, Eq> texts_ ABSL_GUARDED_BY(mu_);
  std::size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_TEXT_SEARCH_TEXT_CACHE_H_
