// The call convention that every client of the platform gateway follows: the
// per-call options, the error of a failed call, the receiver of a
// server-streaming call, and the two generic calls, unary and server-streaming,
// from which the generated clients are built.
//
// A method takes a CallContext, its request and per-call options, which it
// hands to the RPC layer unchanged, adding none. It calls the path
// "/<full service name>/<method name>" on the gateway connection. A call that
// finds the connection failing first has it try to connect again at once and
// gives that attempt a moment (ReconnectNowIfFailing in call_internal.h), so
// that the gateway's return is noticed by the first call after it.
#ifndef KORVADEL_TOV_SDK_CALL_H_
#define KORVADEL_TOV_SDK_CALL_H_

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "tov-sdk/call_context.h"

namespace tov {

// Metadata that the gateway sent back, headers or trailers.
using Metadata = std::multimap<std::string, std::string>;

// One per-call option. It adjusts the RPC layer's context of the call before
// the call starts, and may read that context back when the call has ended.
class CallOption {
 public:
  using Before = std::function<void(grpc::ClientContext&)>;
  using After = std::function<void(const grpc::ClientContext&)>;

  explicit CallOption(Before before, After after = nullptr)
      : before_(std::move(before)), after_(std::move(after)) {}

  void ApplyBefore(grpc::ClientContext& call) const {
    if (before_) before_(call);
  }
  void ApplyAfter(const grpc::ClientContext& call) const {
    if (after_) after_(call);
  }

 private:
  Before before_;
  After after_;
};

using CallOptions = std::vector<CallOption>;

// Makes the call wait while the connection is down instead of failing with
// UNAVAILABLE.
CallOption WaitForReady();

// Stores the gateway's response headers into *out when the call has ended
// (for a stream: when Recv has reported its end or an error). `out` must
// outlive the call.
CallOption Header(Metadata* out);

// Stores the gateway's trailers into *out, like Header.
CallOption Trailer(Metadata* out);

// Returns the error of a failed call: the same code, and the text
// "rpc error: code = <Name> desc = <message>". An OK code gives OK.
absl::Status RpcError(grpc::StatusCode code, absl::string_view message);
absl::Status RpcError(const grpc::Status& status);

// Returns the name of a gRPC code as error texts show it: "OK", "Canceled",
// ..., "Unauthenticated" for 0..16, "Code(<n>)" for any other number.
std::string CodeName(int code);

// Returns true for the status with which Recv reports that the gateway ended
// the stream normally.
bool IsEndOfStream(const absl::Status& status);

// The receiver of one server-streaming call. Use it from one thread at a
// time. Dropping it before the stream has ended cancels the call.
template <class Resp>
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;

  // Blocks for the next message and returns it. Returns the end-of-stream
  // status (IsEndOfStream) once the gateway has ended the stream with OK, or
  // the call's error (INTERNAL for a message that does not decode); from then
  // on every Recv returns that same status.
  virtual absl::StatusOr<Resp> Recv() = 0;

  // Blocks until the gateway's response headers have arrived and returns
  // them. Returns the call's error if the stream failed without any.
  virtual absl::StatusOr<Metadata> Header() = 0;

  // Returns the gateway's trailers; empty until Recv has reported the end of
  // the stream or an error.
  virtual Metadata Trailer() = 0;

  // Returns the context the stream was opened with.
  virtual const CallContext& Context() const = 0;
};

namespace internal {

// Checks the outgoing metadata against gRPC's rules. Returns INTERNAL for a
// key outside [0-9a-z-_.] or, for a key not ending in "-bin", for a value
// with a byte below 0x20 or above 0x7E.
absl::Status ValidateMetadata(const std::vector<MetadataEntry>& entries);

// Makes one unary call of `path`, which must be a string with static storage.
// Fills *resp and returns OK, or returns the call's error (see RpcError):
// the context's own error if it has already ended, INTERNAL for invalid
// metadata (nothing is sent then) or an answer that does not decode as
// *resp, otherwise the status from the gateway or the RPC layer.
absl::Status InvokeUnary(const std::shared_ptr<grpc::Channel>& conn, const char* path,
                         const CallContext& ctx, const google::protobuf::MessageLite& req,
                         google::protobuf::MessageLite* resp, const CallOptions& opts);

// The RPC layer's side of one server stream, for the typed receivers.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Receives the next message into *msg; see StreamReceiver::Recv.
  virtual absl::Status RecvInto(google::protobuf::MessageLite* msg) = 0;
  virtual absl::StatusOr<Metadata> Header() = 0;
  virtual Metadata Trailer() = 0;
  virtual const CallContext& Context() const = 0;
};

// Opens a server stream on `path` (a string with static storage), sends the
// request and closes the sending side. Returns the stream, or the error of
// the first of these steps that failed (checked as in InvokeUnary).
absl::StatusOr<std::unique_ptr<ServerStream>> OpenServerStream(
    const std::shared_ptr<grpc::Channel>& conn, const char* path, const CallContext& ctx,
    const google::protobuf::MessageLite& req, const CallOptions& opts);

template <class Resp>
class TypedReceiver final : public StreamReceiver<Resp> {
 public:
  explicit TypedReceiver(std::unique_ptr<ServerStream> stream) : stream_(std::move(stream)) {}

  absl::StatusOr<Resp> Recv() override {
    Resp msg;
    if (absl::Status st = stream_->RecvInto(&msg); !st.ok()) return st;
    return msg;
  }
  absl::StatusOr<Metadata> Header() override { return stream_->Header(); }
  Metadata Trailer() override { return stream_->Trailer(); }
  const CallContext& Context() const override { return stream_->Context(); }

 private:
  std::unique_ptr<ServerStream> stream_;
};

// The body of every generated unary method.
template <class Resp, class Req>
absl::StatusOr<Resp> UnaryCall(const std::shared_ptr<grpc::Channel>& conn, const char* path,
                               const CallContext& ctx, const Req& req, const CallOptions& opts) {
  Resp resp;
  if (absl::Status st = InvokeUnary(conn, path, ctx, req, &resp, opts); !st.ok()) {
    return st;
  }
  return resp;
}

// The body of every generated unary method's form with an arena: the answer
// is built on `arena` and owned by it.
template <class Resp, class Req>
absl::StatusOr<Resp*> UnaryCallOnArena(const std::shared_ptr<grpc::Channel>& conn, const char* path,
                                       const CallContext& ctx, const Req& req,
                                       google::protobuf::Arena& arena, const CallOptions& opts) {
  Resp* resp = google::protobuf::Arena::CreateMessage<Resp>(&arena);
  if (absl::Status st = InvokeUnary(conn, path, ctx, req, resp, opts); !st.ok()) {
    return st;
  }
  return resp;
}

// The body of every generated server-streaming method.
template <class Resp, class Req>
absl::StatusOr<std::unique_ptr<StreamReceiver<Resp>>> ServerStreamCall(
    const std::shared_ptr<grpc::Channel>& conn, const char* path, const CallContext& ctx,
    const Req& req, const CallOptions& opts) {
  auto stream = OpenServerStream(conn, path, ctx, req, opts);
  if (!stream.ok()) return stream.status();
  return std::make_unique<TypedReceiver<Resp>>(*std::move(stream));
}

}  // namespace internal
}  // namespace tov

#endif  // KORVADEL_TOV_SDK_CALL_H_
