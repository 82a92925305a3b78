/*
 * Sends requests to the service as a chosen user, naming the user in the X-HC-User-ID header. The
 * one-argument calls use the user given to the constructor.
 */
#include "tests/support/service_client.h"

#include <gtest/gtest.h>

#include <utility>

namespace korvadel_test {

ServiceClient::ServiceClient(std::string uid) : uid_(std::move(uid)) {
  // A 302 then comes back as it is, for ExpectRedirectHome to check.
  client_.set_follow_location(false);
}

httplib::Result ServiceClient::Post(const std::string& path, const std::string& body) {
  return Post(path, body, uid_);
}

httplib::Result ServiceClient::Post(const std::string& path, const std::string& body,
                                    const std::string& uid, httplib::Headers headers) {
  // The user is added to the caller's headers rather than replacing any.
  headers.emplace("X-HC-User-ID", uid);
  return client_.Post(path, headers, body, formType);
}

httplib::Result ServiceClient::Index() { return Index(uid_); }

httplib::Result ServiceClient::Index(const std::string& uid) {
  return client_.Get("/", {{"X-HC-User-ID", uid}});
}

std::string ServiceClient::Page() { return Page(uid_); }

std::string ServiceClient::Page(const std::string& uid) {
  auto res = Index(uid);
  // EXPECT rather than ASSERT lets the test carry on with the "" or with whatever body came.
  EXPECT_TRUE(res);
  if (!res) return "";
  EXPECT_EQ(res->status, 200) << res->body;
  return res->body;
}

void ExpectRedirectHome(const httplib::Result& res) {
  // Without an answer this returns at once, leaving the rest unchecked.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302) << res->body;
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->body, "");
}

}  // namespace korvadel_test
