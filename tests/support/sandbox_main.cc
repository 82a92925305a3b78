// main() for tests that need the sandbox: enter it, then run GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  if (!listing) {
    absl::Status entered = korvadel_test::EnterSandbox();
    if (!entered.ok()) {
      fprintf(stderr, "cannot enter the test sandbox: %s\n",
              std::string(entered.message()).c_str());
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
