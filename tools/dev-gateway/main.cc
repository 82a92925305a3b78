// dev-gateway: serves the platform's QueryApplication from a fixture, so the
// service can run without the platform. See server.h and fixture.h.
//
//   dev-gateway --socket PATH --certs DIR --fixture FILE   TLS on a Unix socket
//   dev-gateway --listen HOST:PORT --fixture FILE          plaintext TCP
//
// Prints one line when it is listening and one per call, and stops cleanly
// on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_join.h"
#include "tools/dev-gateway/server.h"

ABSL_FLAG(std::string, socket, "", "Unix socket to serve on, with TLS");
ABSL_FLAG(std::string, certs, "",
          "directory with box.crt, gateway.crt and gateway.key (with --socket)");
ABSL_FLAG(std::string, listen, "", "HOST:PORT to serve on in plaintext");
ABSL_FLAG(std::string, fixture, "", "JSON file of applications per user");

int main(int argc, char* argv[]) {
  absl::SetProgramUsageMessage(
      "serves QueryApplication from a fixture:\n"
      "  dev-gateway --socket PATH --certs DIR --fixture FILE\n"
      "  dev-gateway --listen HOST:PORT --fixture FILE");
  absl::ParseCommandLine(argc, argv);

  // Signals are taken with sigwait below, so they must be blocked in every
  // thread, and gRPC's threads inherit the mask from this one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string fixture_path = absl::GetFlag(FLAGS_fixture);
  if (fixture_path.empty()) {
    std::fprintf(stderr, "dev-gateway: --fixture is required\n");
    return 2;
  }
  auto fixture = devgateway::Fixture::Load(fixture_path);
  if (!fixture.ok()) {
    std::fprintf(stderr, "dev-gateway: %s\n", fixture.status().ToString().c_str());
    return 1;
  }

  devgateway::Options options;
  options.socket_path = absl::GetFlag(FLAGS_socket);
  options.certs_dir = absl::GetFlag(FLAGS_certs);
  options.listen_address = absl::GetFlag(FLAGS_listen);
  if (!options.socket_path.empty() && options.certs_dir.empty()) {
    std::fprintf(stderr, "dev-gateway: --socket needs --certs\n");
    return 2;
  }
  options.fixture = *std::move(fixture);
  options.on_call = [](const devgateway::Call& call) {
    std::printf("%s user=[%s] request_bytes=%zu peer=%s\n", call.method.c_str(),
                absl::StrJoin(call.user_ids, ",").c_str(), call.request_bytes.size(),
                call.peer.c_str());
    std::fflush(stdout);
  };

  auto server = devgateway::Server::Start(std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "dev-gateway: %s\n", server.status().ToString().c_str());
    return 1;
  }
  if (absl::GetFlag(FLAGS_socket).empty()) {
    std::printf("dev-gateway: listening on %s, port %d, plaintext\n",
                absl::GetFlag(FLAGS_listen).c_str(), (*server)->port());
  } else {
    std::printf("dev-gateway: listening on unix:%s, TLS with client certificates\n",
                absl::GetFlag(FLAGS_socket).c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("dev-gateway: stopping on signal %d\n", sig);
  server->reset();
  return 0;
}
