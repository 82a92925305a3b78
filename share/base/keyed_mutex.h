// Mutual exclusion per key: holders of different keys never wait for each
// other, holders of one key take turns.
#ifndef KORVADEL_SHARE_BASE_KEYED_MUTEX_H_
#define KORVADEL_SHARE_BASE_KEYED_MUTEX_H_

#include <set>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace korvadel {

class KeyedMutex {
 public:
  // Holds one key until it is destroyed.
  class Lock {
   public:
    Lock(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    friend class KeyedMutex;
    Lock(KeyedMutex* owner, std::string key);
    KeyedMutex* owner_;
    std::string key_;
  };

  // Blocks until no other Lock holds `key`, then returns one that does.
  // Not reentrant: a thread that already holds `key` deadlocks. The
  // KeyedMutex must outlive every Lock it hands out.
  Lock lock(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void unlock(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);

  absl::Mutex mu_;
  absl::CondVar released_;
  std::set<std::string> held_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_KEYED_MUTEX_H_
