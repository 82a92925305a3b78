// Seeds for tests that make random choices: fixed by KORVADEL_TEST_SEED to
// replay a run, otherwise fresh, and always printed so a failure can be
// replayed.
#ifndef KORVADEL_TESTS_E2E_SEED_H_
#define KORVADEL_TESTS_E2E_SEED_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace korvadel_test {

inline uint32_t TestSeed() {
  uint32_t seed;
  if (const char* fixed = std::getenv("KORVADEL_TEST_SEED"); fixed && *fixed) {
    seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  } else {
    seed = std::random_device()();
  }
  std::printf("seed %u (replay with KORVADEL_TEST_SEED=%u)\n", seed, seed);
  testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_E2E_SEED_H_
