/*
 * Runs queued tasks first in, first out on a fixed set of threads that share one locked deque. The
 * destructor sets stopping_ and wakes every thread, and each thread keeps taking tasks until the
 * queue is empty before it exits.
 */
#include "share/http/worker_pool.h"

#include <utility>

namespace korvadel {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    ready_.SignalAll();
  }
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  absl::MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
  ready_.Signal();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      absl::MutexLock lock(&mu_);
      while (!stopping_ && tasks_.empty()) ready_.Wait(&mu_);
      // The queue is empty here only once stopping, so tasks queued before the destructor still
      // run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace korvadel
