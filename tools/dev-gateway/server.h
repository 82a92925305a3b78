// The development gateway: a gRPC server that plays the platform's API
// gateway for development and tests. It answers the package manager's
// QueryApplication from a Fixture, by the user named in the call metadata
// "x-hc-user-id", and UNIMPLEMENTED for every other method, recording each
// call it receives. It listens either
// on a Unix socket with TLS that requires a client certificate, as the
// platform does, or on a TCP address in plaintext.
#ifndef KORVADEL_TOOLS_DEV_GATEWAY_SERVER_H_
#define KORVADEL_TOOLS_DEV_GATEWAY_SERVER_H_

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "tools/dev-gateway/fixture.h"

namespace devgateway {

// One call as the gateway received it.
struct Call {
  std::string method;                 // "/cloud.nimbrel.apis.sys.PackageManager/..."
  std::vector<std::string> user_ids;  // every "x-hc-user-id" value, in order
  std::string request_bytes;          // as on the wire; QueryApplication only
  std::string peer;                   // the client's address as gRPC names it
};

struct Options {
  // Exactly one of the two: a Unix socket path served over TLS with the
  // certificates in certs_dir (box.crt, gateway.crt, gateway.key), or a
  // "host:port" served in plaintext (port 0 picks a free one).
  std::string socket_path;
  std::string certs_dir;
  std::string listen_address;

  Fixture fixture;

  // Further services to serve beside the package manager; each must
  // outlive the gateway. For tests that need other methods answered; calls
  // to them are not recorded.
  std::vector<grpc::Service*> extra_services;

  // Called for each recorded call as it arrives, on a gRPC thread.
  std::function<void(const Call&)> on_call;
};

class Server {
 public:
  // Starts serving. Returns the server, or INVALID_ARGUMENT for options that
  // name both or neither listener, the error of reading the certificates, or
  // UNAVAILABLE if gRPC cannot listen there.
  static absl::StatusOr<std::unique_ptr<Server>> Start(Options options);

  // Stops serving; calls still in progress are cancelled after a second.
  ~Server();

  // Returns the TCP port listened on (0 for a Unix socket).
  int port() const { return port_; }

  // Returns the calls received so far, in order.
  std::vector<Call> calls() const;

 private:
  class Recorder;
  class Methods;
  Server() = default;

  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Methods> methods_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace devgateway

#endif  // KORVADEL_TOOLS_DEV_GATEWAY_SERVER_H_
