#include "support/service_sandbox.h"

#include <signal.h>

namespace korvadel_test {

ServiceSandbox::ServiceSandbox(std::string fixture_json)
    : fixture_json_(std::move(fixture_json)) {}

ServiceSandbox::~ServiceSandbox() = default;

absl::Status ServiceSandbox::StartGateway() {
  // The development gateway joins here once the service dials the platform.
  return absl::OkStatus();
}

void ServiceSandbox::StopGateway() { gateway_.reset(); }

absl::Status ServiceSandbox::StartService(const std::vector<std::string>& env) {
  absl::Status gw = StartGateway();
  if (!gw.ok()) return gw;
  auto child = ChildProcess::StartKorvadel(env);
  if (!child.ok()) return child.status();
  service_ = std::move(*child);
  if (!service_->WaitForPort(8080)) {
    return absl::UnavailableError("korvadel did not listen on 8080; stderr: " +
                                  service_->Stderr() + " stdout: " + service_->Stdout());
  }
  return absl::OkStatus();
}

int ServiceSandbox::StopService() {
  service_->Signal(SIGTERM);
  return service_->Wait();
}

}  // namespace korvadel_test
