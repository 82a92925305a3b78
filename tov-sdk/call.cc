/*
 * Implements the client side of a call: a unary call checks the context and its outgoing metadata,
 * serializes the request into a byte buffer, has a failing channel retry at once, then builds a
 * grpc::ClientContext from the context's deadline, metadata and per-call options before blocking
 * on a raw-bytes call. While the call runs, cancelling the CallContext cancels the gRPC call
 * through an OnCancel registration. That registration is dropped before the options read back
 * headers and trailers. Failures become absl::Status values with the same numeric code and a "rpc
 * error: code = ... desc = ..." text. A normal end of stream is an OUT_OF_RANGE status that
 * carries a private payload.
 */
#include "tov-sdk/call.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "tov-sdk/call_internal.h"

namespace tov {
namespace {

// The payload that marks the status with which a stream ends normally, so
// that a gateway's own OUT_OF_RANGE error is never taken for it.
constexpr absl::string_view kEndOfStreamPayload = "tov-sdk/end-of-stream";

// Copies each string_ref pair into owned strings, keeping duplicate keys, so the result stays
// valid once the ClientContext is gone.
Metadata CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
  Metadata out;
  for (const auto& [key, value] : from) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace

CallOption WaitForReady() {
  return CallOption([](grpc::ClientContext& call) { call.set_wait_for_ready(true); });
}

// Only an after-action, so the ClientContext is left untouched before the call and *out is written
// once FinishCall runs.
CallOption Header(Metadata* out) {
  return CallOption(
      nullptr, [out](const grpc::ClientContext& call) { *out = internal::ReceivedHeader(call); });
}

CallOption Trailer(Metadata* out) {
  return CallOption(
      nullptr, [out](const grpc::ClientContext& call) { *out = internal::ReceivedTrailer(call); });
}

// The index is the numeric gRPC code: 5 gives "NotFound", while -1 or 17 fall outside 0..16 and
// give "Code(-1)" or "Code(17)".
std::string CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) {
    return std::string(kNames[code]);
  }
  return absl::StrCat("Code(", code, ")");
}

absl::Status RpcError(grpc::StatusCode code, absl::string_view message) {
  if (code == grpc::StatusCode::OK) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(code),
                      absl::StrCat("rpc error: code = ", CodeName(code), " desc = ", message));
}

absl::Status RpcError(const grpc::Status& status) {
  return RpcError(status.error_code(), status.error_message());
}

// Both the code and the payload must match; an OUT_OF_RANGE sent by the gateway carries no such
// payload and stays an ordinary error.
bool IsEndOfStream(const absl::Status& status) {
  return status.code() == absl::StatusCode::kOutOfRange &&
         status.GetPayload(kEndOfStreamPayload).has_value();
}

namespace internal {

absl::Status EndOfStream() {
  absl::Status eof(absl::StatusCode::kOutOfRange, "EOF");
  // Only the payload's presence matters; its value is empty.
  eof.SetPayload(kEndOfStreamPayload, absl::Cord());
  return eof;
}

Metadata ReceivedHeader(const grpc::ClientContext& call) {
  return CopyMetadata(call.GetServerInitialMetadata());
}

Metadata ReceivedTrailer(const grpc::ClientContext& call) {
  return CopyMetadata(call.GetServerTrailingMetadata());
}

// Stops at the first bad entry. A key must be non-empty and use only these characters, so "x id"
// fails on its space.
absl::Status ValidateMetadata(const std::vector<MetadataEntry>& entries) {
  for (const auto& [key, value] : entries) {
    bool legal_key = !key.empty();
    for (char c : key) {
      legal_key = legal_key && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' ||
                                c == '_' || c == '.');
    }
    if (!legal_key) {
      return RpcError(grpc::StatusCode::INTERNAL,
                      absl::StrCat("header key \"", key,
                                   "\" contains illegal characters not in "
                                   "[0-9a-z-_.]"));
    }
    // Keys ending in "-bin" skip the value check because gRPC base64-encodes their values; a text
    // value like "a\tb" fails on the tab (0x09).
    if (absl::EndsWith(key, "-bin")) continue;
    for (unsigned char c : value) {
      if (c < 0x20 || c > 0x7E) {
        return RpcError(grpc::StatusCode::INTERNAL,
                        absl::StrCat("header key \"", key,
                                     "\" contains value with non-printable "
                                     "ASCII characters"));
      }
    }
  }
  return absl::OkStatus();
}

// A context already cancelled or past its deadline fails here, before any encoding or network
// work, e.g. "rpc error: code = Canceled desc = context canceled".
absl::Status CheckBeforeCall(const CallContext& ctx) {
  if (absl::Status err = ctx.Err(); !err.ok()) {
    return RpcError(static_cast<grpc::StatusCode>(err.code()), err.message());
  }
  return ValidateMetadata(ctx.OutgoingMetadata());
}

// The context's deadline and metadata are set first, then the options run in the order given.
void PrepareCall(const CallContext& ctx, const CallOptions& opts, grpc::ClientContext& call) {
  if (auto deadline = ctx.Deadline(); deadline.has_value()) {
    call.set_deadline(*deadline);
  }
  for (const auto& [key, value] : ctx.OutgoingMetadata()) {
    call.AddMetadata(key, value);
  }
  for (const CallOption& opt : opts) opt.ApplyBefore(call);
}

// Acts only in TRANSIENT_FAILURE: resetting the backoff makes the channel try now instead of after
// its retry delay, and the wait is capped by kReconnectGrace and the context's deadline. The call
// goes ahead whatever the outcome.
void ReconnectNowIfFailing(grpc::Channel& conn, const CallContext& ctx) {
  if (conn.GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  grpc::experimental::ChannelResetConnectionBackoff(&conn);
  auto until = std::chrono::system_clock::now() + kReconnectGrace;
  if (auto deadline = ctx.Deadline(); deadline.has_value()) {
    until = std::min(until, *deadline);
  }
  // The channel leaves TRANSIENT_FAILURE only for READY; a failed attempt
  // leaves it where it is, and the wait runs out.
  conn.WaitForStateChange(GRPC_CHANNEL_TRANSIENT_FAILURE, until);
}

void FinishCall(const CallOptions& opts, const grpc::ClientContext& call) {
  for (const CallOption& opt : opts) opt.ApplyAfter(call);
}

// The serialized bytes go into a single slice; a message that cannot serialize gives INTERNAL
// naming its type.
absl::Status Encode(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out) {
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    return RpcError(grpc::StatusCode::INTERNAL,
                    "grpc: error while marshaling " + msg.GetTypeName());
  }
  grpc::Slice slice(bytes);
  *out = grpc::ByteBuffer(&slice, 1);
  return absl::OkStatus();
}

absl::Status Decode(grpc::ByteBuffer* in, google::protobuf::MessageLite* msg) {
  grpc::ProtoBufferReader reader(in);
  // A reader that could not be set up and a failed parse give the same INTERNAL error.
  if (!reader.status().ok() || !msg->ParseFromZeroCopyStream(&reader)) {
    return RpcError(grpc::StatusCode::INTERNAL,
                    "grpc: failed to unmarshal the received message as " + msg->GetTypeName());
  }
  return absl::OkStatus();
}

absl::Status InvokeUnary(const std::shared_ptr<grpc::Channel>& conn, const char* path,
                         const CallContext& ctx, const google::protobuf::MessageLite& req,
                         google::protobuf::MessageLite* resp, const CallOptions& opts) {
  // Checks and encoding come first, so a bad context, bad metadata or an unserializable request
  // never reaches the channel.
  if (absl::Status st = CheckBeforeCall(ctx); !st.ok()) return st;
  grpc::ByteBuffer request;
  if (absl::Status st = Encode(req, &request); !st.ok()) return st;

  ReconnectNowIfFailing(*conn, ctx);
  grpc::ClientContext call;
  PrepareCall(ctx, opts, call);
  // The answer is received as raw bytes and decoded here, so that an answer
  // that does not decode is INTERNAL whatever the RPC layer would make of it.
  grpc::ByteBuffer answer;
  grpc::Status status;
  {
    // The registration lives only in this block, so it is dropped, waiting for a TryCancel running
    // on another thread, before FinishCall reads `call` and before `call` is destroyed.
    auto cancel = ctx.OnCancel([&call] { call.TryCancel(); });
    status = grpc::internal::BlockingUnaryCall(
        conn.get(), grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC), &call,
        request, &answer);
  }
  // Runs even when the call failed, so Header and Trailer options fill *out in either case.
  FinishCall(opts, call);
  if (!status.ok()) return RpcError(status);
  // Decoding runs only for an OK status; a failed call's answer buffer is never read.
  return Decode(&answer, resp);
}

}  // namespace internal
}  // namespace tov
