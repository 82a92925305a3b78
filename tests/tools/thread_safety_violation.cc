// A fault that the thread-safety check must find: a guarded field written
// without its lock. Compiled only so that the build lists it; the check's
// own test parses this file alone and expects the analysis to fail on it,
// which shows that the analysis runs.
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace korvadel_test {

class UnguardedCounter {
 public:
  void add() { ++count_; }

 private:
  absl::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
};

void addOnceWithoutTheLock() {
  UnguardedCounter counter;
  counter.add();
}

}  // namespace korvadel_test
