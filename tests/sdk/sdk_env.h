// What the SDK tests share: the platform's certificates made by
// script/dev-certs, a development gateway running in the test process, and
// the gateway address variable. Meant for sandboxed tests, where /tovapp is a
// fresh tmpfs of the test's own.
#ifndef KORVADEL_TESTS_SDK_SDK_ENV_H_
#define KORVADEL_TESTS_SDK_SDK_ENV_H_

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tests/support/test_paths.h"
#include "tools/dev-gateway/server.h"

namespace sdk_test {

// Runs script/dev-certs DIR: a fresh CA, gateway and application
// certificates. Every call makes a CA of its own.
absl::Status MakeCerts(const std::string& dir);

// Makes the platform's certificates in certsDir and the socket's directory.
absl::Status MakePlatformCerts();

// Starts a development gateway on gatewaySocket, over TLS with the gateway
// certificate from `certs_dir`, serving `fixture_json`.
absl::StatusOr<std::unique_ptr<devgateway::Server>> StartSocketGateway(
    const std::string& fixture_json, const std::string& certs_dir = korvadel_test::certsDir,
    std::vector<grpc::Service*> extra_services = {});

// Starts a development gateway in plaintext on 127.0.0.1 with a free port.
absl::StatusOr<std::unique_ptr<devgateway::Server>> StartTcpGateway(
    const std::string& fixture_json, std::vector<grpc::Service*> extra_services = {});

// Sets TOVAPP_API_GATEWAY_ADDRESS (or unsets it, for nullopt) for as long as
// it lives, and restores the previous state after.
class ScopedGatewayAddress {
 public:
  explicit ScopedGatewayAddress(std::optional<std::string> value);
  ~ScopedGatewayAddress();

 private:
  std::optional<std::string> previous_;
};

// A TCP listener on 127.0.0.1 that accepts nothing by itself, to tell
// whether anybody tried to connect.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  // True if a connection is waiting to be accepted.
  bool HasConnection();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace sdk_test

#endif  // KORVADEL_TESTS_SDK_SDK_ENV_H_
