// A fixed number of threads that run submitted tasks in the order given.
// The HTTP engine hands it the route handlers that may wait (on the
// platform, on a mount command), so that the threads that read and write
// connections never wait on them and the number of threads never grows
// with the number of clients.
#ifndef KORVADEL_SHARE_HTTP_WORKER_POOL_H_
#define KORVADEL_SHARE_HTTP_WORKER_POOL_H_

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace korvadel {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one).
  explicit WorkerPool(unsigned threads);
  // Runs every task already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; a free thread runs it. Tasks must not throw.
  void submit(std::function<void()> task);

 private:
  void run() ABSL_LOCKS_EXCLUDED(mu_);

  absl::Mutex mu_;
  absl::CondVar ready_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_WORKER_POOL_H_
