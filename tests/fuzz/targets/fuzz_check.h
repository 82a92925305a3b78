// What the fuzz targets share: stopping a run on a broken invariant, and
// showing bytes in the report.
#ifndef KORVADEL_TESTS_FUZZ_TARGETS_FUZZ_CHECK_H_
#define KORVADEL_TESTS_FUZZ_TARGETS_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvadel_fuzz {

// `s` with every byte outside printable ASCII, and the backslash, as \xNN.
inline std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Aborts with `what` and `detail`, so that libFuzzer saves the input as a
// crash: a broken invariant is as much a finding as a sanitizer report.
[[noreturn]] inline void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace korvadel_fuzz

// Fails unless `ok`. `detail` is built only on failure: the checks run on
// every byte of every input, and building the report each time would slow
// the fuzzer a hundredfold.
#define FUZZ_REQUIRE(ok, what, detail)                \
  do {                                                \
    if (!(ok)) korvadel_fuzz::Fail((what), (detail)); \
  } while (0)

#endif  // KORVADEL_TESTS_FUZZ_TARGETS_FUZZ_CHECK_H_
