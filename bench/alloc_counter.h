// Counts heap allocations of the whole benchmark program, so a benchmark
// can report how many allocations one row or one search text costs.
#ifndef KORVADEL_BENCH_ALLOC_COUNTER_H_
#define KORVADEL_BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace korvadel::bench {

// Returns the number of calls to the global operator new so far.
std::uint64_t allocationCount();

}  // namespace korvadel::bench

#endif  // KORVADEL_BENCH_ALLOC_COUNTER_H_
