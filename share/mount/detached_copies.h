// The shares of which a copy in use was detached rather than undone: it
// lives on for what was open in it, out of every mount table, and a
// program whose folder is inside it may still create and change files
// there until it lets go. Its user is told on the share's card until the
// share is changed again or the service restarts.
#ifndef KORVADEL_SHARE_MOUNT_DETACHED_COPIES_H_
#define KORVADEL_SHARE_MOUNT_DETACHED_COPIES_H_

#include <set>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace korvadel {

class DetachedCopies {
 public:
  // A copy of the share of `deployid` under `uid`'s home was detached.
  void note(const std::string& uid, const std::string& deployid) ABSL_LOCKS_EXCLUDED(mu_);
  // The share was changed again: what its card said no longer holds.
  void forget(const std::string& uid, const std::string& deployid) ABSL_LOCKS_EXCLUDED(mu_);
  bool contains(const std::string& uid, const std::string& deployid) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable absl::Mutex mu_;
  std::set<std::pair<std::string, std::string>> shares_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_MOUNT_DETACHED_COPIES_H_
