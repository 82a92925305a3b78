/*
 * Implements CallContext as a copyable value: a shared metadata vector, an optional deadline and a
 * shared cancel node. Cancellation is a tree of CancelNode objects. WithCancel makes a child node
 * that registers a callback on its parent, which holds only a weak pointer to the child, so a
 * parent never keeps a child alive; the child removes that callback in its destructor. OnCancel
 * registers callbacks on a context's node and returns a CancelRegistration whose destructor calls
 * Remove, which waits for a callback that is running on another thread. Background contexts have
 * no node and are never cancelled.
 */
#include "tov-sdk/call_context.h"

#include <algorithm>
#include <map>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/synchronization/mutex.h"

namespace tov {
namespace internal {

// One node of the cancellation tree. A child registers a callback on its
// parent that cancels the child, and removes it when the child dies, so a
// long-lived parent does not collect callbacks of finished calls.
class CancelNode {
 public:
  // If the parent is already cancelled, Add runs the callback at once, so the child is born
  // cancelled and parent_id_ stays 0.
  static std::shared_ptr<CancelNode> Make(std::shared_ptr<CancelNode> parent) {
    auto node = std::make_shared<CancelNode>();
    if (parent != nullptr) {
      std::weak_ptr<CancelNode> weak = node;
      node->parent_id_ = parent->Add([weak] {
        if (auto child = weak.lock()) child->Cancel();
      });
      node->parent_ = std::move(parent);
    }
    return node;
  }

  ~CancelNode() {
    if (parent_ != nullptr && parent_id_ != 0) parent_->Remove(parent_id_);
  }

  // Only the first call does anything. The callbacks are moved out under the lock and run without
  // it, in registration order, so one may call Add, Remove or Cancel on this node without
  // deadlock; child nodes are cancelled from inside this loop.
  void Cancel() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      absl::MutexLock lock(&mu_);
      if (cancelled_) return;
      cancelled_ = true;
      running_ = true;
      runner_ = std::this_thread::get_id();
      fns.swap(fns_);
    }
    for (auto& [id, fn] : fns) fn();
    absl::MutexLock lock(&mu_);
    running_ = false;
    // Wakes every Remove that is waiting for the callbacks to finish.
    done_.SignalAll();
  }

  bool Cancelled() const {
    absl::MutexLock lock(&mu_);
    return cancelled_;
  }

  // Returns the id to pass to Remove, or 0 if the node was already cancelled,
  // in which case `fn` has run.
  uint64_t Add(std::function<void()> fn) {
    {
      absl::MutexLock lock(&mu_);
      if (!cancelled_) {
        uint64_t id = next_id_++;
        fns_.emplace(id, std::move(fn));
        return id;
      }
    }
    // Runs outside the lock on the caller's thread, so `fn` may itself use this node.
    fn();
    return 0;
  }

  // After Remove returns, the callback `id` is not running and never will,
  // except when Remove is called from that very callback.
  void Remove(uint64_t id) {
    absl::MutexLock lock(&mu_);
    // A successful erase means the callback had not been taken yet. Otherwise Cancel has it and
    // may be running it, so the wait lasts until running_ clears, but never on the running thread
    // itself, where it would deadlock.
    if (fns_.erase(id) > 0) return;
    while (running_ && runner_ != std::this_thread::get_id()) done_.Wait(&mu_);
  }

 private:
  mutable absl::Mutex mu_;
  absl::CondVar done_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::thread::id runner_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> fns_ ABSL_GUARDED_BY(mu_);
  // Ids start at 1 so that 0 can mean "nothing to remove".
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::shared_ptr<CancelNode> parent_;
  uint64_t parent_id_ = 0;
};

}  // namespace internal

namespace {

const std::vector<MetadataEntry>& NoMetadata() {
  // Allocated on the heap and never freed, so the reference stays valid even during static
  // destruction.
  static const auto* empty = new std::vector<MetadataEntry>();
  return *empty;
}

}  // namespace

CallContext::CancelRegistration::CancelRegistration(std::shared_ptr<internal::CancelNode> node,
                                                    uint64_t id)
    : node_(std::move(node)), id_(id) {}

// The moved-from registration keeps id 0, so its destructor removes nothing.
CallContext::CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

CallContext::CancelRegistration& CallContext::CancelRegistration::operator=(
    CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Any callback this registration held before is unregistered first.
    Reset();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallContext::CancelRegistration::~CancelRegistration() { Reset(); }

void CallContext::CancelRegistration::Reset() {
  if (node_ != nullptr && id_ != 0) node_->Remove(id_);
  node_.reset();
  id_ = 0;
}

CallContext CallContext::Background() { return CallContext(); }

CallContext CallContext::WithOutgoingMetadata(std::string key, std::string value) const {
  CallContext child = *this;
  // The vector is copied, so the parent and its other children keep their entries unchanged; e.g.
  // key "X-Trace" is stored as "x-trace".
  auto entries = std::make_shared<std::vector<MetadataEntry>>(OutgoingMetadata());
  absl::AsciiStrToLower(&key);
  entries->emplace_back(std::move(key), std::move(value));
  child.metadata_ = std::move(entries);
  return child;
}

CallContext CallContext::WithDeadline(Clock::time_point deadline) const {
  CallContext child = *this;
  // A deadline can only move earlier: with a parent deadline of 10:00:05 and a request for
  // 10:00:09, the child keeps 10:00:05.
  child.deadline_ = deadline_.has_value() ? std::min(*deadline_, deadline) : deadline;
  return child;
}

CallContext CallContext::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::pair<CallContext, std::function<void()>> CallContext::WithCancel() const {
  CallContext child = *this;
  child.cancel_ = internal::CancelNode::Make(cancel_);
  // The function holds the node, keeping it alive as long as the function exists; a second call
  // returns at once because the node is already cancelled.
  std::function<void()> cancel = [node = child.cancel_] { node->Cancel(); };
  return {std::move(child), std::move(cancel)};
}

const std::vector<MetadataEntry>& CallContext::OutgoingMetadata() const {
  return metadata_ != nullptr ? *metadata_ : NoMetadata();
}

absl::Status CallContext::Err() const {
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports CANCELLED.
  if (cancel_ != nullptr && cancel_->Cancelled()) {
    return absl::CancelledError("context canceled");
  }
  if (deadline_.has_value() && Clock::now() >= *deadline_) {
    return absl::DeadlineExceededError("context deadline exceeded");
  }
  return absl::OkStatus();
}

CallContext::CancelRegistration CallContext::OnCancel(std::function<void()> fn) const {
  // Without a node, `fn` never runs and the empty registration does nothing when dropped.
  if (cancel_ == nullptr) return CancelRegistration();
  uint64_t id = cancel_->Add(std::move(fn));
  return CancelRegistration(cancel_, id);
}

}  // namespace tov
