/*
 * Helpers shared by the SDK tests, which set up the platform's certificates, an in-process
 * gateway, the gateway address variable and a listener that only records connection attempts.
 * MakeCerts runs script/dev-certs in a child process. MakePlatformCerts also creates the gateway
 * socket's directory, so it runs before StartSocketGateway with its default certificate directory.
 * Both gateway starters parse the fixture first and return its error before any server starts.
 * ScopedGatewayAddress and SilentListener are RAII types whose destructors undo what their
 * constructors set up.
 */
#include "tests/sdk/sdk_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace sdk_test {

absl::Status MakeCerts(const std::string& dir) {
  auto child = korvadel_test::ChildProcess::Start(
      {std::string(KORVADEL_SOURCE_DIR) + "/script/dev-certs", dir});
  if (!child.ok()) return child.status();
  // Any nonzero exit status becomes an error that carries the script's stderr, so a failed
  // certificate run explains itself.
  if (int status = (*child)->Wait(); status != 0) {
    return absl::InternalError("script/dev-certs " + dir + " exited with " +
                               std::to_string(status) + ": " + (*child)->Stderr());
  }
  return absl::OkStatus();
}

absl::Status MakePlatformCerts() {
  std::error_code ec;
  const std::filesystem::path socketDir =
      std::filesystem::path(korvadel_test::gatewaySocket).parent_path();
  // create_directories reports no error when the directory already exists, so only a real failure
  // sets ec.
  std::filesystem::create_directories(socketDir, ec);
  if (ec) return absl::InternalError("mkdir " + socketDir.string() + ": " + ec.message());
  return MakeCerts(korvadel_test::certsDir);
}

absl::StatusOr<std::unique_ptr<devgateway::Server>> StartSocketGateway(
    const std::string& fixture_json, const std::string& certs_dir,
    std::vector<grpc::Service*> extra_services) {
  auto fixture = devgateway::Fixture::Parse(fixture_json);
  if (!fixture.ok()) return fixture.status();
  devgateway::Options options;
  options.socket_path = korvadel_test::gatewaySocket;
  options.certs_dir = certs_dir;
  options.fixture = *std::move(fixture);
  options.extra_services = std::move(extra_services);
  return devgateway::Server::Start(std::move(options));
}

absl::StatusOr<std::unique_ptr<devgateway::Server>> StartTcpGateway(
    const std::string& fixture_json, std::vector<grpc::Service*> extra_services) {
  auto fixture = devgateway::Fixture::Parse(fixture_json);
  if (!fixture.ok()) return fixture.status();
  devgateway::Options options;
  // Port 0 lets the kernel pick a free port, so concurrent tests never contend for one.
  options.listen_address = "127.0.0.1:0";
  options.fixture = *std::move(fixture);
  options.extra_services = std::move(extra_services);
  return devgateway::Server::Start(std::move(options));
}

ScopedGatewayAddress::ScopedGatewayAddress(std::optional<std::string> value) {
  // The old value is copied before setenv can invalidate getenv's pointer; if the variable was
  // unset, previous_ stays empty and the destructor unsets it.
  if (const char* old = std::getenv("TOVAPP_API_GATEWAY_ADDRESS")) previous_ = old;
  if (value.has_value()) {
    setenv("TOVAPP_API_GATEWAY_ADDRESS", value->c_str(), 1);
  } else {
    unsetenv("TOVAPP_API_GATEWAY_ADDRESS");
  }
}

ScopedGatewayAddress::~ScopedGatewayAddress() {
  if (previous_.has_value()) {
    setenv("TOVAPP_API_GATEWAY_ADDRESS", previous_->c_str(), 1);
  } else {
    unsetenv("TOVAPP_API_GATEWAY_ADDRESS");
  }
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With the address zeroed, the kernel picks the port and getsockname reads it back. If any step
  // fails, port_ stays 0. The backlog lets clients finish connecting without an accept.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 8) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

bool SilentListener::HasConnection() {
  // The zero timeout returns at once, and POLLIN on a listening socket means a connection is
  // queued. poll ignores a negative fd_, so a failed socket yields false.
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace sdk_test
