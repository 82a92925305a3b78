// Deterministic application titles for the catalogue benchmarks: a mix of
// Chinese, Latin and mixed titles like those of a real application store.
#ifndef KORVADEL_BENCH_TITLES_H_
#define KORVADEL_BENCH_TITLES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvadel::bench {

enum class TitleKind { kChinese, kLatin, kMixed };

// Return `count` titles of one kind, or of the three kinds in turn. The same
// arguments always give the same titles.
std::vector<std::string> makeTitles(std::size_t count, TitleKind kind);
std::vector<std::string> makeMixedTitles(std::size_t count);

}  // namespace korvadel::bench

#endif  // KORVADEL_BENCH_TITLES_H_
