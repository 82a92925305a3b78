// Mutual exclusion per key: holders of different keys never wait for each
// other, holders of one key take turns.
#ifndef KORVADEL_SHARE_BASE_KEYED_MUTEX_H_
#define KORVADEL_SHARE_BASE_KEYED_MUTEX_H_

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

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
  Lock lock(const std::string& key);

 private:
  void unlock(const std::string& key);

  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;  // guarded by mu_
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_BASE_KEYED_MUTEX_H_
