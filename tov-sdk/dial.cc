#include "tov-sdk/dial.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "tov-sdk/pem.h"

namespace tov {

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(
    const std::string& caCrt, const std::string& appKey, const std::string& appCrt) {
  // 1. The key pair.
  absl::StatusOr<internal::KeyPair> pair = internal::LoadKeyPair(appCrt, appKey);
  if (!pair.ok()) return pair.status();

  // 2. The CA file.
  absl::StatusOr<std::string> ca_text = internal::ReadWholeFile(caCrt);
  if (!ca_text.ok()) return ca_text.status();

  // 3. Its certificates, and nothing else, make the pool.
  std::string roots;
  for (const internal::PemBlock& block : internal::DecodePemBlocks(*ca_text)) {
    if (block.type == "CERTIFICATE" && internal::IsParsableCertificate(block.der)) {
      roots += internal::EncodePem(block);
    }
  }
  if (roots.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("credentials: no CA certificate found in ", caCrt));
  }

  // 4. Everything else is left to the TLS layer's defaults.
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  options.pem_private_key = std::move(pair->private_key_pem);
  options.pem_cert_chain = std::move(pair->cert_chain_pem);
  return grpc::SslCredentials(options);
}

namespace internal {
namespace {

grpc::ChannelArguments ReconnectArguments() {
  // The gateway restarts with every platform update and often comes up after
  // the applications at boot. Under gRPC's standard backoff (1 s growing to
  // 120 s) its return went unnoticed for up to two minutes after a long
  // outage; attempts on a local socket are cheap, so they come at most a
  // second apart. Everything else, the 4 MiB limit included, stays standard.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(kInitialReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  return args;
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> dialConn(
    const CallContext& ctx, std::shared_ptr<grpc::ChannelCredentials> cred) {
  const char* address = std::getenv(GatewayAddressVariable);
  if (address != nullptr && *address != '\0') {
    return DialAndWait(ctx, address, grpc::InsecureChannelCredentials());
  }
  return DialAndWait(ctx, RuntimeSocketPath, std::move(cred));
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialAndWait(
    const CallContext& ctx, const std::string& target,
    std::shared_ptr<grpc::ChannelCredentials> creds) {
  std::shared_ptr<grpc::Channel> conn =
      grpc::CreateCustomChannel(target, creds, ReconnectArguments());
  // A fresh channel is IDLE; gRPC hands back one that is already failing
  // only when it could not parse the target and made a dead channel instead.
  if (conn->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return absl::InvalidArgumentError(absl::StrCat("dial ", target, ": not a valid gRPC target"));
  }
  // Waiting in short slices lets a cancellation end the dial promptly.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (absl::Status err = ctx.Err(); !err.ok()) return err;
    grpc_connectivity_state state = conn->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return conn;
    auto until = std::chrono::system_clock::now() + kSlice;
    if (auto deadline = ctx.Deadline(); deadline.has_value()) {
      until = std::min(until, *deadline);
    }
    conn->WaitForStateChange(state, until);
  }
}

}  // namespace internal
}  // namespace tov
