#include "share/base/keyed_mutex.h"

#include <utility>

namespace korvadel {

KeyedMutex::Lock::Lock(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}

KeyedMutex::Lock::Lock(Lock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

KeyedMutex::Lock::~Lock() {
  if (owner_ != nullptr) owner_->unlock(key_);
}

KeyedMutex::Lock KeyedMutex::lock(const std::string& key) {
  absl::MutexLock guard(&mu_);
  while (held_.contains(key)) released_.Wait(&mu_);
  held_.insert(key);
  return Lock(this, key);
}

void KeyedMutex::unlock(const std::string& key) {
  absl::MutexLock guard(&mu_);
  held_.erase(key);
  // Waiters for other keys wake too and go back to sleep; keys are few.
  released_.SignalAll();
}

}  // namespace korvadel
