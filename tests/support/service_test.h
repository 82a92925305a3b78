// A test against the real service in its sandbox: the development gateway
// serving a fixture of applications, and a client on port 8080 that acts as
// a user and sees redirects as they are.
#ifndef KORVADEL_TESTS_SUPPORT_SERVICE_TEST_H_
#define KORVADEL_TESTS_SUPPORT_SERVICE_TEST_H_

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <utility>

#include "tests/support/service_sandbox.h"

namespace korvadel_test {

class ServiceTest : public testing::Test {
 protected:
  // `fixture` is the development gateway's (see ServiceSandbox).
  explicit ServiceTest(std::string fixture) : sandbox_(std::move(fixture)) {
    client_.set_follow_location(false);
  }

  void Start() {
    absl::Status started = sandbox_.StartService();
    ASSERT_TRUE(started.ok()) << started;
  }

  // A form post as user `uid`.
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& uid = "alice") {
    return client_.Post(path, {{"X-HC-User-ID", uid}}, body, "application/x-www-form-urlencoded");
  }

  // The list page of user `uid`.
  httplib::Result Index(const std::string& uid = "alice") {
    return client_.Get("/", {{"X-HC-User-ID", uid}});
  }

  // The body of user `uid`'s list page, which must answer 200; "" when no
  // answer came.
  std::string Page(const std::string& uid = "alice") {
    auto res = Index(uid);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  // What the service has logged so far (its standard output carries every
  // log line).
  std::string Log() { return sandbox_.service().Stdout(); }

  ServiceSandbox sandbox_;
  httplib::Client client_{"127.0.0.1", 8080};
};

// A share action's success: a redirect to the list page.
inline void ExpectRedirectHome(const httplib::Result& res) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302) << res->body;
}

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SERVICE_TEST_H_
