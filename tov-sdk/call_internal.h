// Pieces of the call convention shared by the unary and the streaming call;
// not part of the SDK's interface.
#ifndef KORVADEL_TOV_SDK_CALL_INTERNAL_H_
#define KORVADEL_TOV_SDK_CALL_INTERNAL_H_

#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <chrono>

#include "absl/status/status.h"
#include "tov-sdk/call.h"
#include "tov-sdk/call_context.h"

namespace tov::internal {

// Returns the status with which Recv reports the normal end of a stream.
absl::Status EndOfStream();

// Returns the context's error if it has already ended, else the result of
// ValidateMetadata; both in the form of a failed call.
absl::Status CheckBeforeCall(const CallContext& ctx);

// Hands the deadline, the outgoing metadata and the options' settings to
// `call`. The metadata must have passed ValidateMetadata.
void PrepareCall(const CallContext& ctx, const CallOptions& opts, grpc::ClientContext& call);

// How long a call that finds the connection failing waits for the attempt
// that it asks for: a local connection and its handshake take milliseconds.
inline constexpr std::chrono::milliseconds kReconnectGrace{250};

// Called before each call. When the connection is failing (the gateway was
// away at the last attempt), asks for a new attempt now rather than when the
// backoff ends, and waits up to kReconnectGrace, or until the context's
// deadline if that is sooner, for it to succeed, so that a gateway that is
// back serves this very call. Otherwise returns at once. The call then
// proceeds as it would have: on a connection still failing it fails with
// UNAVAILABLE, unless it waits for ready.
void ReconnectNowIfFailing(grpc::Channel& conn, const CallContext& ctx);

// Lets the options read back what the ended call received.
void FinishCall(const CallOptions& opts, const grpc::ClientContext& call);

// Copies the headers or trailers that `call` has received.
Metadata ReceivedHeader(const grpc::ClientContext& call);
Metadata ReceivedTrailer(const grpc::ClientContext& call);

// Serializes `msg`; INTERNAL if it cannot be.
absl::Status Encode(const google::protobuf::MessageLite& msg, grpc::ByteBuffer* out);

// Parses *in into *msg; INTERNAL if the bytes are not a valid message of its
// type.
absl::Status Decode(grpc::ByteBuffer* in, google::protobuf::MessageLite* msg);

}  // namespace tov::internal

#endif  // KORVADEL_TOV_SDK_CALL_INTERNAL_H_
