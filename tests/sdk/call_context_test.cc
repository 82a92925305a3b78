// CallContext: how cancellation, deadlines and metadata pass to derived
// contexts, and the guarantee that a dropped cancellation callback is done.

#include "tov-sdk/call_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tov::CallContext;

TEST(CallContextTest, CancellationReachesDerivedContextsOnly) {
  // The parent is cancelable by itself, derived layers metadata and a one-hour timeout over it,
  // and child adds its own cancel function one level further down.
  auto [parent, cancel_parent] = CallContext::Background().WithCancel();
  CallContext derived = parent.WithOutgoingMetadata("k", "v").WithTimeout(1h);
  auto [child, cancel_child] = derived.WithCancel();

  // Cancelling the child must leave both ancestors unaffected, because cancellation only passes
  // from a context to the ones derived from it.
  cancel_child();
  EXPECT_EQ(child.Err().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(derived.Err().ok());

  cancel_parent();
  // Calling the same cancel function a second time is expected to be harmless and to leave the
  // status at kCancelled.
  cancel_parent();
  EXPECT_EQ(parent.Err().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(derived.Err().code(), absl::StatusCode::kCancelled);
  // A context derived from one that is already cancelled starts out cancelled, without any call to
  // its own cancel function.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_EQ(late.Err().code(), absl::StatusCode::kCancelled);
  EXPECT_TRUE(CallContext::Background().Err().ok());
}

TEST(CallContextTest, TheEarlierDeadlineWinsAndEndsTheContext) {
  // Deadlines combine by taking the earlier one, so the outer one-hour timeout cannot extend the
  // inner 50ms one.
  CallContext soon = CallContext::Background().WithTimeout(50ms).WithTimeout(1h);
  ASSERT_TRUE(soon.Deadline().has_value());
  EXPECT_LT(*soon.Deadline(), CallContext::Clock::now() + 1s);
  EXPECT_TRUE(soon.Err().ok());
  // Sleeping 60ms passes the 50ms deadline with a 10ms margin, so Err changes to kDeadlineExceeded
  // although no cancel function was called.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(soon.Err().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(soon.Err().message(), "context deadline exceeded");
  EXPECT_FALSE(CallContext::Background().Deadline().has_value());
}

TEST(CallContextTest, MetadataIsAppendedWithLowerCaseKeys) {
  // Keys are lower-cased and values keep their case. An entry with an existing key is appended,
  // not replaced, and base keeps only its own entry.
  CallContext base = CallContext::Background().WithOutgoingMetadata("X-HC-User-ID", "Alice");
  CallContext more = base.WithOutgoingMetadata("x-hc-user-id", "bob");
  EXPECT_EQ(base.OutgoingMetadata(), (std::vector<tov::MetadataEntry>{{"x-hc-user-id", "Alice"}}));
  EXPECT_EQ(more.OutgoingMetadata(),
            (std::vector<tov::MetadataEntry>{{"x-hc-user-id", "Alice"}, {"x-hc-user-id", "bob"}}));
}

TEST(CallContextTest, CancelCallbacksRunOnceAndNotAfterTheyAreDropped) {
  auto [ctx, cancel] = CallContext::Background().WithCancel();
  int kept = 0, dropped = 0;
  auto registration = ctx.OnCancel([&] { ++kept; });
  (void)ctx.OnCancel([&] { ++dropped; });  // the registration dies at once
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // Registering on a context that is already cancelled runs the callback at once, inside OnCancel.
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CallContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = CallContext::Background().WithCancel();
  std::atomic<bool> started = false, finished = false;
  // The registration is held on the heap so the test can destroy it at a chosen moment while the
  // canceller thread is running its callback.
  auto registration = std::make_unique<CallContext::CancelRegistration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has started on the other thread. Destroying its registration must block until the
  // 200ms sleep ends, so finished is already true on return.
  registration.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
