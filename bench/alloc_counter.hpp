// Counts the heap allocations of the whole benchmark process, through replacements of the
// global operator new and delete (alloc_counter.cpp). A benchmark reads the counts before
// and after its timed loop to report allocations per operation and bytes held per element.
//
// The counts are process-wide and updated with relaxed atomics: exact while one thread
// allocates, as in every benchmark of this suite.
#pragma once

#include <cstdint>

namespace bench {

struct HeapCounts {
  std::uint64_t Allocations = 0;  // calls of operator new so far
  std::int64_t LiveBytes = 0;     // usable bytes of the blocks not yet freed
};

// The counts now.
[[nodiscard]] HeapCounts Heap();

}  // namespace bench
