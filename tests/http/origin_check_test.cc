// The frame policy's system host: the page's host without its first label,
// except for an address, which has no labels to drop, and a host of one or
// two labels. The list page's script works out its icon addresses by the
// same rule (tests/browser/icons.test.mjs).
#include "share/http/origin_check.h"

#include <gtest/gtest.h>

#include <string>

namespace korvadel {
namespace {

TEST(FramePolicy, NamesTheSystemHostAndLeavesAnAddressWhole) {
  struct Case {
    const char* host;
    const char* systemHost;
  } cases[] = {
      {"192.168.1.10:8080", "192.168.1.10:8080"},
      {"192.168.1.10", "192.168.1.10"},
      {"[fd00::1]:8080", "[fd00::1]:8080"},
      {"[fd00::1]", "[fd00::1]"},
      // What a browser also reads as IPv4.
      {"10.1:8080", "10.1:8080"},
      {"0x7f.0.0.1", "0x7f.0.0.1"},
      {"nimbrel.local", "nimbrel.local"},
      {"localhost:8080", "localhost:8080"},
      {"korvadel.box.example.org:8443", "box.example.org:8443"},
      {"box.home.example", "home.example"},
      // A number in front makes no address.
      {"10.box.example", "box.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(systemHostOf(c.host), c.systemHost);
    HttpRequest req;
    req.headers = {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", c.host}};
    EXPECT_EQ(pagePolicy(req), std::string("frame-ancestors 'self' ") + c.systemHost);
  }
}

}  // namespace
}  // namespace korvadel
