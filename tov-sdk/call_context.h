// The context of a call into the platform: when the call must end (a deadline,
// a cancellation) and the metadata it carries to the gateway.
//
// A CallContext is an immutable value, cheap to copy. Each With... method
// returns a derived context and leaves the original unchanged; a derived
// context shares its parent's cancellation, so cancelling a parent ends every
// context derived from it.
#ifndef KORVADEL_TOV_SDK_CALL_CONTEXT_H_
#define KORVADEL_TOV_SDK_CALL_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace tov {

namespace internal {
class CancelNode;
}  // namespace internal

// One outgoing metadata entry: a lower-case key and its value.
using MetadataEntry = std::pair<std::string, std::string>;

class CallContext {
 public:
  using Clock = std::chrono::system_clock;

  // Unregisters a cancellation callback when dropped (see OnCancel).
  class CancelRegistration {
   public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept;
    CancelRegistration& operator=(CancelRegistration&&) noexcept;
    ~CancelRegistration();

   private:
    friend class CallContext;
    CancelRegistration(std::shared_ptr<internal::CancelNode> node, uint64_t id);
    void Reset();
    std::shared_ptr<internal::CancelNode> node_;
    uint64_t id_ = 0;
  };

  // Returns a context with no deadline that is never cancelled and carries no
  // metadata.
  static CallContext Background();

  // Returns a copy with one more outgoing metadata entry after the existing
  // ones. The key is lower-cased, as gRPC requires; the value is kept as given
  // and only checked when a call is made, which then fails with INTERNAL if
  // the value of a text key holds a byte outside 0x20..0x7E.
  CallContext WithOutgoingMetadata(std::string key, std::string value) const;

  // Returns a copy that ends at `deadline`, or at this context's own deadline
  // if that comes first.
  CallContext WithDeadline(Clock::time_point deadline) const;

  // Returns WithDeadline(now + timeout).
  CallContext WithTimeout(Clock::duration timeout) const;

  // Returns a cancellable child and the function that cancels it. Calling the
  // function more than once is harmless; it never cancels this context.
  std::pair<CallContext, std::function<void()>> WithCancel() const;

  // Returns the deadline, if there is one.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Returns the outgoing metadata entries in the order they were added.
  const std::vector<MetadataEntry>& OutgoingMetadata() const;

  // Returns OK while the context is live, CANCELLED "context canceled" once it
  // has been cancelled, DEADLINE_EXCEEDED "context deadline exceeded" once its
  // deadline has passed.
  absl::Status Err() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread;
  // at once on this thread if it already is. The deadline does not trigger it:
  // callers hand the deadline to the RPC layer themselves. Dropping the
  // registration unregisters `fn`, waiting for it to finish if it is running
  // on another thread, so `fn` may refer to objects that die right after.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  CallContext() = default;

  std::shared_ptr<const std::vector<MetadataEntry>> metadata_;
  std::optional<Clock::time_point> deadline_;
  // Null for contexts that can never be cancelled.
  std::shared_ptr<internal::CancelNode> cancel_;
};

}  // namespace tov

#endif  // KORVADEL_TOV_SDK_CALL_CONTEXT_H_
