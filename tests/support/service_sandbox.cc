/*
 * Brings up the platform that korvadel needs, as child processes in dependency order: StartService
 * calls StartGateway, which first makes the certificates, writes the fixture to a fixed path,
 * starts the development gateway and polls its Unix socket until it accepts. Only then is korvadel
 * started and polled on TCP port 8080. The sandbox owns both ChildProcess handles, so resetting or
 * destroying one kills that child if it is still running. StopService may only follow a
 * StartService that got as far as starting the korvadel child.
 */
#include "tests/support/service_sandbox.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/test_paths.h"
#include "tov-sdk/paths.h"

namespace korvadel_test {
namespace {

const char kFixture[] = "/tovapp/dev/fixture.json";

// True only when a listener accepts a connection on the Unix socket at `path`. Each call opens and
// closes its own socket, so it can be polled repeatedly.
bool SocketAccepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

ServiceSandbox::ServiceSandbox(std::string fixture_json) : fixture_json_(std::move(fixture_json)) {}

ServiceSandbox::~ServiceSandbox() = default;

absl::Status ServiceSandbox::StartGateway() {
  // A gateway that is still running is kept and the fixture is not rewritten, so a second
  // StartService reuses it. A gateway that has exited is started again.
  if (gateway_ && gateway_->Running()) return absl::OkStatus();
  absl::Status certs = MakeCertificates();
  if (!certs.ok()) return certs;
  // The gateway reads the fixture by path, so it must be written before the child starts.
  WriteFile(kFixture, fixture_json_);
  // The gateway binds its socket inside this directory, so the directory has to exist first.
  std::filesystem::create_directories(std::filesystem::path(gatewaySocket).parent_path());
  auto child = ChildProcess::Start({KORVADEL_DEV_GATEWAY, "--socket", gatewaySocket, "--certs",
                                    certsDir, "--fixture", kFixture});
  if (!child.ok()) return child.status();
  gateway_ = std::move(*child);
  // Polls every 10ms for up to 20s and stops early if the gateway exits, returning its standard
  // error as the reason.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!SocketAccepts(gatewaySocket)) {
    if (!gateway_->Running() || std::chrono::steady_clock::now() > deadline) {
      return absl::UnavailableError("dev-gateway did not listen: " + gateway_->Stderr());
    }
    std::this_thread::sleep_for(10ms);
  }
  return absl::OkStatus();
}

absl::Status MakeCertificates() {
  // The key file stands for the whole set: once it exists, dev-certs is not run again.
  if (std::filesystem::exists(tov::APPKeyPath)) return absl::OkStatus();
  auto child = ChildProcess::Start({KORVADEL_SOURCE_DIR "/script/dev-certs", certsDir});
  if (!child.ok()) return child.status();
  // Wait gives -1 after 60s and 128+N for death by signal N. Anything but 0 counts as failure.
  int status = (*child)->Wait(60s);
  if (status != 0) {
    return absl::InternalError("dev-certs failed: " + (*child)->Stderr());
  }
  return absl::OkStatus();
}

void ServiceSandbox::StopGateway() { gateway_.reset(); }

absl::Status ServiceSandbox::StartService(const std::vector<std::string>& env) {
  absl::Status gw = StartGateway();
  if (!gw.ok()) return gw;
  auto child = ChildProcess::StartKorvadel(env);
  if (!child.ok()) return child.status();
  service_ = std::move(*child);
  // WaitForPort also returns false when korvadel exits before listening, so both of its outputs go
  // into the error.
  if (!service_->WaitForPort(8080)) {
    return absl::UnavailableError("korvadel did not listen on 8080; stderr: " + service_->Stderr() +
                                  " stdout: " + service_->Stdout());
  }
  return absl::OkStatus();
}

// Returns -1 if the service is still running after Wait's default 20s, or 143 (128+15) if SIGTERM
// ended it by signal.
int ServiceSandbox::StopService() {
  service_->Signal(SIGTERM);
  return service_->Wait();
}

}  // namespace korvadel_test
