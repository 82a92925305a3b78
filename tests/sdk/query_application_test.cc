// QueryApplication over TLS on the platform socket against the development
// gateway: what goes on the wire, what comes back, and how each kind of
// failure reaches the caller.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "absl/strings/match.h"
#include "tests/sdk/sdk_env.h"
#include "tov-sdk/gateway.h"

namespace {

using namespace std::chrono_literals;
namespace sys = tov::sys;

// Users map to the lists their query returns, and faults map user IDs to error answers; "beyond"
// uses 20, past gRPC's standard codes 0 to 16, and s0 carries instance_status 42 as a bare number.
constexpr char kFixture[] = R"({
  "users": {
    "titles": [
      {"appid": "t.absent", "deploy_id": "absent"},
      {"appid": "t.empty", "deploy_id": "empty", "title": ""},
      {"appid": "t.set", "deploy_id": "set", "title": "重庆 Hotpot"}
    ],
    "statuses": [
      {"appid": "s0", "deploy_id": "d0", "status": "NotInstalled", "instance_status": 42},
      {"appid": "s1", "deploy_id": "d1", "status": "Downloading",
       "download_progress": {"current": "5", "total": "10"}},
      {"appid": "s2", "deploy_id": "d2", "status": "Paused", "instance_status": "Status_Paused"},
      {"appid": "s3", "deploy_id": "d3", "status": "Installing", "instance_status": "Status_Starting"},
      {"appid": "s4", "deploy_id": "d4", "status": "Installed", "instance_status": "Status_Running",
       "owner": "statuses", "builtin": false, "unsupported_platforms": ["arm", "riscv"]},
      {"appid": "s5", "deploy_id": "d5", "status": "Failed", "error_reason": "disk full"}
    ],
    "nobody": [],
    "c": [{"appid": "org.example.notes", "deploy_id": "notes", "title": "Notes"}],
    " ~": [{"appid": "edge", "deploy_id": "edge"}]
  },
  "faults": {
    "denied": {"code": "PERMISSION_DENIED", "message": "user denied may not list applications"},
    "beyond": {"code": 20, "message": "a code past the list"},
    "huge": {"answer": "oversize"},
    "garbled": {"answer": "undecodable"},
    "slow": {"delay_ms": 60000}
  }
})";

// Each test starts with new certificates, a new gateway recording its calls, and a new handle, so
// call counts start at zero.
class QueryApplicationTest : public testing::Test {
 protected:
  void SetUp() override {
    absl::Status certs = sdk_test::MakePlatformCerts();
    ASSERT_TRUE(certs.ok()) << certs;
    auto gateway = sdk_test::StartSocketGateway(kFixture);
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    gateway_ = *std::move(gateway);
    auto gw = tov::NewAPIGateway(tov::CallContext::Background().WithTimeout(20s));
    ASSERT_TRUE(gw.ok()) << gw.status();
    gw_ = *std::move(gw);
  }

  // Asks as the share service does: an empty request, no options, the user
  // in the metadata.
  absl::StatusOr<sys::QueryApplicationResponse> Query(
      const std::string& uid, tov::CallContext ctx = tov::CallContext::Background()) {
    // ctx is taken by value, so the user metadata is added to this call's copy only.
    return gw_->PkgManager->QueryApplication(ctx.WithOutgoingMetadata("x-hc-user-id", uid),
                                             sys::QueryApplicationRequest());
  }

  // The same, with the answer built on `arena`.
  absl::StatusOr<sys::QueryApplicationResponse*> QueryOnArena(const std::string& uid,
                                                              google::protobuf::Arena& arena) {
    // This overload returns a pointer into `arena`; the answer lives as long as the arena.
    return gw_->PkgManager->QueryApplication(
        tov::CallContext::Background().WithOutgoingMetadata("x-hc-user-id", uid),
        sys::QueryApplicationRequest(), arena);
  }

  std::unique_ptr<devgateway::Server> gateway_;
  std::unique_ptr<tov::APIGateway> gw_;
};

TEST_F(QueryApplicationTest, EmptyRequestIsZeroBytesAndNamesTheUser) {
  auto answer = Query("c");
  ASSERT_TRUE(answer.ok()) << answer.status();
  std::vector<devgateway::Call> calls = gateway_->calls();
  ASSERT_EQ(calls.size(), 1u);
  const devgateway::Call& call = calls[0];
  EXPECT_EQ(call.method, "/cloud.nimbrel.apis.sys.PackageManager/QueryApplication");
  // An empty request serializes to zero bytes on the wire.
  EXPECT_EQ(call.request_bytes, "");
  // Exactly one user ID entry must arrive, holding the name given.
  EXPECT_EQ(call.user_ids, std::vector<std::string>{"c"});
}

TEST_F(QueryApplicationTest, AbsentAndEmptyTitlesBothReadEmpty) {
  auto answer = Query("titles");
  ASSERT_TRUE(answer.ok()) << answer.status();
  ASSERT_EQ(answer->info_list_size(), 3);
  // Field presence survives the wire: the absent title stays unset while the empty one is set, yet
  // both read as "".
  EXPECT_FALSE(answer->info_list(0).has_title());
  EXPECT_EQ(answer->info_list(0).title(), "");
  EXPECT_TRUE(answer->info_list(1).has_title());
  EXPECT_EQ(answer->info_list(1).title(), "");
  EXPECT_EQ(answer->info_list(2).title(), "重庆 Hotpot");
}

TEST_F(QueryApplicationTest, EveryStatusAndUnknownEnumNumbersArriveWholeInOrder) {
  auto answer = Query("statuses");
  ASSERT_TRUE(answer.ok()) << answer.status();
  // What the fixture's "statuses" stand for, written out rather than read
  // by the gateway's own fixture parser, which would agree with itself.
  sys::QueryApplicationResponse sent;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        info_list { appid: "s0" deploy_id: "d0" status: NotInstalled instance_status: 42 }
        info_list {
          appid: "s1"
          deploy_id: "d1"
          status: Downloading
          download_progress { current: 5 total: 10 }
        }
        info_list { appid: "s2" deploy_id: "d2" status: Paused instance_status: Status_Paused }
        info_list {
          appid: "s3"
          deploy_id: "d3"
          status: Installing
          instance_status: Status_Starting
        }
        info_list {
          appid: "s4"
          deploy_id: "d4"
          status: Installed
          instance_status: Status_Running
          owner: "statuses"
          builtin: false
          unsupported_platforms: [ "arm", "riscv" ]
        }
        info_list { appid: "s5" deploy_id: "d5" status: Failed error_reason: "disk full" }
      )pb",
      &sent));
  // Equals compares every field, including the unknown enum number and the repeated platforms in
  // order.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*answer, sent))
      << answer->DebugString();
  ASSERT_EQ(answer->info_list_size(), 6);
  // This relies on the six statuses in the fixture being numbered 0 to 5 in that order.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answer->info_list(i).status(), i);
  // The number 42 must stay 42 through decoding rather than be replaced.
  EXPECT_EQ(static_cast<int>(answer->info_list(0).instance_status()), 42);

  google::protobuf::Arena arena;
  auto onArena = QueryOnArena("statuses", arena);
  ASSERT_TRUE(onArena.ok()) << onArena.status();
  // GetArena matching shows the answer was built on the caller's arena, not copied off it.
  EXPECT_EQ((*onArena)->GetArena(), &arena);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**onArena, sent))
      << (*onArena)->DebugString();
}

TEST_F(QueryApplicationTest, EmptyListIsASuccess) {
  auto answer = Query("nobody");
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->info_list_size(), 0);
}

TEST_F(QueryApplicationTest, FailuresCarryTheirCodeAndText) {
  struct Case {
    std::string uid;
    // raw_code is compared rather than code() so that 20, which is not a named absl code, can be
    // checked as sent.
    int code;
    std::string text;  // the whole error text, or its start when `prefix`
    bool prefix;
  };
  // 7, 8 and 13 are gRPC's PERMISSION_DENIED, RESOURCE_EXHAUSTED and INTERNAL; only the start is
  // checked where the description comes from the library rather than the fixture.
  const std::vector<Case> cases = {
      {"denied", 7,
       "rpc error: code = PermissionDenied desc = user denied may not list applications", false},
      {"beyond", 20, "rpc error: code = Code(20) desc = a code past the list", false},
      {"huge", 8, "rpc error: code = ResourceExhausted desc = ", true},
      // gRPC alone would call this UNIMPLEMENTED ("no message returned").
      {"garbled", 13, "rpc error: code = Internal desc = ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto answer = Query(c.uid);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().raw_code(), c.code) << answer.status();
    if (c.prefix) {
      EXPECT_TRUE(absl::StartsWith(answer.status().message(), c.text)) << answer.status();
    } else {
      EXPECT_EQ(answer.status().message(), c.text);
    }
    google::protobuf::Arena arena;
    // The arena overload must report exactly the same status, code and text.
    EXPECT_EQ(QueryOnArena(c.uid, arena).status(), answer.status());
  }
}

TEST_F(QueryApplicationTest, UserIdOutsidePrintableAsciiFailsBeforeSending) {
  // Each ID has at least one byte outside 0x20 to 0x7E: multi-byte UTF-8, é, DEL, tab and NUL; the
  // length 6 keeps the NUL inside the string.
  const std::vector<std::string> uids = {"用户", "caf\xc3\xa9", "del\x7f", "tab\tid",
                                         std::string("nul\0id", 6)};
  for (const std::string& uid : uids) {
    SCOPED_TRACE(uid);
    auto answer = Query(uid);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(answer.status().message(),
              "rpc error: code = Internal desc = header key \"x-hc-user-id\" "
              "contains value with non-printable ASCII characters");
  }
  // The check happens on the client, so none of the five calls reached the gateway.
  EXPECT_TRUE(gateway_->calls().empty());

  // 0x20 and 0x7E are the ends of the allowed range.
  auto edge = Query(" ~");
  ASSERT_TRUE(edge.ok()) << edge.status();
  ASSERT_EQ(edge->info_list_size(), 1);
  EXPECT_EQ(edge->info_list(0).deploy_id(), "edge");
}

TEST_F(QueryApplicationTest, DeadlineOrCancellationEndsAnUnansweredCall) {
  auto start = std::chrono::steady_clock::now();
  // The "slow" fault delays its answer by 60 s, so the 300 ms deadline ends the call first.
  auto late = Query("slow", tov::CallContext::Background().WithTimeout(300ms));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().code(), absl::StatusCode::kDeadlineExceeded) << late.status();
  EXPECT_TRUE(
      absl::StartsWith(late.status().message(), "rpc error: code = DeadlineExceeded desc = "));

  // The thread cancels the context after 300 ms while the call to "slow" is still waiting.
  auto [ctx, cancel] = tov::CallContext::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto cancelled = Query("slow", ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.status().code(), absl::StatusCode::kCancelled) << cancelled.status();
  // Both unanswered calls together must end well under the 60 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A context that has already ended sends nothing.
  size_t calls = gateway_->calls().size();
  // ctx was cancelled above, so this call fails at once, and the count shows nothing was sent.
  EXPECT_EQ(Query("c", ctx).status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(gateway_->calls().size(), calls);
}

TEST_F(QueryApplicationTest, ManyThreadsShareTheHandle) {
  std::vector<std::thread> threads;
  // Threads increment concurrently, hence the atomic.
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Odd i asks as "c" and expects 1 app, even i asks as "statuses" and expects 6.
        auto answer = Query(i % 2 ? "c" : "statuses");
        if (answer.ok() && answer->info_list_size() == (i % 2 ? 1 : 6)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads × 20 calls each = 160, so every call must have succeeded with the right count.
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
