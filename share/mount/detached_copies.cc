/*
 * Keeps the (uid, deployid) pairs in a set behind one mutex, so every call may come from any
 * thread; noting a pair twice keeps one entry.
 */
#include "share/mount/detached_copies.h"

namespace korvadel {

void DetachedCopies::note(const std::string& uid, const std::string& deployid) {
  absl::MutexLock lock(&mu_);
  shares_.emplace(uid, deployid);
}

void DetachedCopies::forget(const std::string& uid, const std::string& deployid) {
  absl::MutexLock lock(&mu_);
  shares_.erase({uid, deployid});
}

bool DetachedCopies::contains(const std::string& uid, const std::string& deployid) const {
  absl::MutexLock lock(&mu_);
  return shares_.contains({uid, deployid});
}

}  // namespace korvadel
