// A test against the real service in its sandbox: the development gateway
// serving a fixture of applications, and a client that acts as "alice"
// unless told otherwise.
#ifndef KORVADEL_TESTS_SUPPORT_SERVICE_TEST_H_
#define KORVADEL_TESTS_SUPPORT_SERVICE_TEST_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/service_client.h"
#include "tests/support/service_sandbox.h"

namespace korvadel_test {

class ServiceTest : public testing::Test, public ServiceClient {
 protected:
  // `fixture` is the development gateway's (see ServiceSandbox).
  explicit ServiceTest(std::string fixture)
      : ServiceClient("alice"), sandbox_(std::move(fixture)) {}

  void Start() {
    absl::Status started = sandbox_.StartService();
    ASSERT_TRUE(started.ok()) << started;
  }

  // What the service has logged so far (its standard output carries every
  // log line).
  std::string Log() { return sandbox_.service().Stdout(); }

  ServiceSandbox sandbox_;
};

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SERVICE_TEST_H_
