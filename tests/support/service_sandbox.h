// The platform that the korvadel binary expects, set up inside the test's
// sandbox: the client certificates under /tovapp/run/certs, the development
// gateway on /tovapp/run/sys/tov-apis.socket serving a JSON fixture of
// applications, and then the service itself on port 8080.
#ifndef KORVADEL_TESTS_SUPPORT_SERVICE_SANDBOX_H_
#define KORVADEL_TESTS_SUPPORT_SERVICE_SANDBOX_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "tests/support/service_process.h"
#include "tests/support/test_paths.h"

namespace korvadel_test {

// Makes the development certificates in certsDir unless they are there.
absl::Status MakeCertificates();

class ServiceSandbox {
 public:
  // `fixture_json` is the development gateway's fixture (applications per
  // user); see tools/dev-gateway.
  explicit ServiceSandbox(std::string fixture_json);
  ~ServiceSandbox();

  // Makes the certificates (once) and starts the gateway; returns when it
  // listens.
  absl::Status StartGateway();
  void StopGateway();

  // Starts korvadel (starting the gateway first if it is not running) and
  // returns once port 8080 accepts connections.
  absl::Status StartService(const std::vector<std::string>& env = {});

  ChildProcess& service() { return *service_; }
  ChildProcess* gateway() { return gateway_.get(); }

  // Sends SIGTERM and returns the service's exit status.
  int StopService();

 private:
  std::string fixture_json_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SERVICE_SANDBOX_H_
