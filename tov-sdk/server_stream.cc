// Server-streaming calls on the RPC layer's asynchronous client API, driven
// synchronously through a completion queue of the stream's own. The
// asynchronous API is used because it reports whether opening the stream and
// sending the request succeeded, which the blocking reader hides until the
// first read.

#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_stream.h>

#include <optional>

#include "tov-sdk/call.h"
#include "tov-sdk/call_internal.h"

namespace tov::internal {
namespace {

class AsyncServerStream final : public ServerStream {
 public:
  AsyncServerStream(std::shared_ptr<grpc::Channel> conn, CallContext ctx, CallOptions opts)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), opts_(std::move(opts)) {}

  AsyncServerStream(const AsyncServerStream&) = delete;
  AsyncServerStream& operator=(const AsyncServerStream&) = delete;

  ~AsyncServerStream() override {
    if (reader_ != nullptr && !final_.has_value()) {
      call_.TryCancel();
      static_cast<void>(Finish());
    }
    reader_.reset();
    cancel_ = CallContext::CancelRegistration();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Opens the call, sends the request and closes the sending side, which the
  // RPC layer does as one batch. Returns the call's error if that fails.
  absl::Status Start(const char* path, const grpc::ByteBuffer& request) {
    PrepareCall(ctx_, opts_, call_);
    cancel_ = ctx_.OnCancel([this] { call_.TryCancel(); });
    reader_.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
        conn_.get(), &cq_,
        grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::SERVER_STREAMING), &call_,
        request, /*start=*/true, this));
    if (Await()) return absl::OkStatus();
    // A gateway may also end the call with OK before the request is out;
    // the caller then gets the end of the stream as the error.
    return Finish();
  }

  absl::Status RecvInto(google::protobuf::MessageLite* msg) override {
    if (final_.has_value()) return *final_;
    grpc::ByteBuffer buffer;
    reader_->Read(&buffer, this);
    header_requested_ = true;
    if (!Await()) return Finish();
    if (absl::Status st = Decode(&buffer, msg); !st.ok()) {
      call_.TryCancel();
      static_cast<void>(Finish());
      final_ = st;
      return st;
    }
    return absl::OkStatus();
  }

  absl::StatusOr<Metadata> Header() override {
    if (!header_requested_) {
      reader_->ReadInitialMetadata(this);
      header_requested_ = true;
      if (!Await()) static_cast<void>(Finish());
    }
    Metadata header = ReceivedHeader(call_);
    if (header.empty() && final_.has_value() && !IsEndOfStream(*final_)) {
      return *final_;
    }
    return header;
  }

  Metadata Trailer() override { return final_.has_value() ? ReceivedTrailer(call_) : Metadata(); }

  const CallContext& Context() const override { return ctx_; }

 private:
  // Waits for the one operation in flight; returns whether it succeeded.
  bool Await() {
    void* tag;
    bool ok = false;
    cq_.Next(&tag, &ok);
    return ok;
  }

  // Collects the call's final status after an operation failed or the
  // stream ended; returns it as an error (EndOfStream for a normal end) and
  // keeps it for the next Recv.
  absl::Status Finish() {
    grpc::Status status;
    reader_->Finish(&status, this);
    header_requested_ = true;
    Await();
    final_ = status.ok() ? EndOfStream() : RpcError(status);
    FinishCall(opts_, call_);
    return *final_;
  }

  std::shared_ptr<grpc::Channel> conn_;
  CallContext ctx_;
  CallOptions opts_;
  // Declared in this order so that they are destroyed in the reverse one:
  // the queue outlives the call, the call its reader, and the cancellation
  // callback, which touches the call, goes first.
  grpc::CompletionQueue cq_;
  grpc::ClientContext call_;
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader_;
  CallContext::CancelRegistration cancel_;
  bool header_requested_ = false;
  std::optional<absl::Status> final_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<ServerStream>> OpenServerStream(
    const std::shared_ptr<grpc::Channel>& conn, const char* path, const CallContext& ctx,
    const google::protobuf::MessageLite& req, const CallOptions& opts) {
  if (absl::Status st = CheckBeforeCall(ctx); !st.ok()) return st;
  grpc::ByteBuffer request;
  if (absl::Status st = Encode(req, &request); !st.ok()) return st;
  ReconnectNowIfFailing(*conn, ctx);
  auto stream = std::make_unique<AsyncServerStream>(conn, ctx, opts);
  if (absl::Status st = stream->Start(path, request); !st.ok()) return st;
  return stream;
}

}  // namespace tov::internal
