// How an application reaches the platform's API gateway: the TLS credentials
// made from its certificates and the dial that waits until the gateway is
// ready. Where the certificates and the gateway socket are is paths.h's.
#ifndef KORVADEL_TOV_SDK_DIAL_H_
#define KORVADEL_TOV_SDK_DIAL_H_

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "tov-sdk/call_context.h"
#include "tov-sdk/paths.h"

namespace tov {

// When set and not empty, the dial target to use instead of
// RuntimeSocketPath, reached without TLS.
inline constexpr char GatewayAddressVariable[] = "TOVAPP_API_GATEWAY_ADDRESS";

// Builds the TLS credentials for the gateway from three file paths: the CA
// file, the key file and the certificate file. The credentials present the
// whole chain of the certificate file as the client certificate and trust
// exactly the CA file's certificates (not the system's store); the gRPC layer
// verifies the gateway's chain against them and its name against the
// target's authority ("localhost" for a Unix socket), and requires "h2".
//
// Returns the credentials, or:
// - the key pair's loading error, unchanged (see internal::LoadKeyPair): the
//   errno-based error of a missing or unreadable file, INVALID_ARGUMENT for a
//   file without PEM data or a key that does not match the certificate;
// - the error of reading the CA file, unchanged;
// - INVALID_ARGUMENT if the CA file holds no certificate that parses (other
//   blocks and unparsable certificates are skipped).
// Does no network I/O.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(
    const std::string& caCrt, const std::string& appKey, const std::string& appCrt);

namespace internal {

// Dials the gateway: the value of TOVAPP_API_GATEWAY_ADDRESS in plaintext if
// it is set and not empty (`cred` unused), else RuntimeSocketPath with
// `cred`. Reads the variable on every call. See DialAndWait for the rest.
absl::StatusOr<std::shared_ptr<grpc::Channel>> dialConn(
    const CallContext& ctx, std::shared_ptr<grpc::ChannelCredentials> cred);

// The gateway connection's reconnect backoff: the first wait after a failed
// attempt, and the most that any wait grows to (x1.6 per attempt, 20 %
// jitter either way), so that a gateway that comes back is seen within about
// a second, however long it was away. gRPC's standard is 1 s and 120 s.
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{100};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{1000};

// Makes a channel to `target` and blocks until it is READY. Failed attempts
// (no socket, connection refused, failed handshake) are retried under the
// backoff above without end. Returns the ready channel, or ctx.Err() as soon
// as `ctx` ends, or INVALID_ARGUMENT at once for a target that gRPC cannot
// parse (it would make a channel that can never connect).
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialAndWait(
    const CallContext& ctx, const std::string& target,
    std::shared_ptr<grpc::ChannelCredentials> creds);

}  // namespace internal
}  // namespace tov

#endif  // KORVADEL_TOV_SDK_DIAL_H_
