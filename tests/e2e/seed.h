// Seeds for tests that make random choices: a fixed one by default, so the
// same commit always makes the same choices, or the one KORVADEL_TEST_SEED
// names ("random" draws a fresh one, for a soak). Always printed so a
// failure can be replayed.
#ifndef KORVADEL_TESTS_E2E_SEED_H_
#define KORVADEL_TESTS_E2E_SEED_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace korvadel_test {

inline constexpr uint32_t defaultTestSeed = 20261217;

inline uint32_t TestSeed() {
  uint32_t seed = defaultTestSeed;
  if (const char* fixed = std::getenv("KORVADEL_TEST_SEED"); fixed && *fixed) {
    seed = std::string_view(fixed) == "random"
               ? std::random_device()()
               : static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  }
  std::printf("seed %u (replay with KORVADEL_TEST_SEED=%u)\n", seed, seed);
  testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_E2E_SEED_H_
