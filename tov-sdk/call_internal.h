// Pieces of the call convention shared by the unary and the streaming call;
// not part of the SDK's interface.
#ifndef KORVADEL_TOV_SDK_CALL_INTERNAL_H_
#define KORVADEL_TOV_SDK_CALL_INTERNAL_H_

#include <google/protobuf/message_lite.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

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
void PrepareCall(const CallContext& ctx, const CallOptions& opts,
                 grpc::ClientContext& call);

// Lets the options read back what the ended call received.
void FinishCall(const CallOptions& opts, const grpc::ClientContext& call);

// Copies the headers or trailers that `call` has received.
Metadata ReceivedHeader(const grpc::ClientContext& call);
Metadata ReceivedTrailer(const grpc::ClientContext& call);

// Serializes `msg`; INTERNAL if it cannot be.
absl::Status Encode(const google::protobuf::MessageLite& msg,
                    grpc::ByteBuffer* out);

// Parses *in into *msg; INTERNAL if the bytes are not a valid message of its
// type.
absl::Status Decode(grpc::ByteBuffer* in, google::protobuf::MessageLite* msg);

}  // namespace tov::internal

#endif  // KORVADEL_TOV_SDK_CALL_INTERNAL_H_
