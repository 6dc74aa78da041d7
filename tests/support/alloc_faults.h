// Allocation failures on demand, for code that must go on when memory runs
// out. The test binary replaces the global operator new (support/
// alloc_faults.cpp); while a FailAllocations lives, the operator new calls
// of its own thread are counted, and the `nth` of them (from 1) throws
// std::bad_alloc, as do all later ones when `and_after`. Other threads
// allocate as usual. malloc itself is never failed.
#pragma once
#include <cstddef>

namespace quillfen::test {

class FailAllocations {
 public:
  explicit FailAllocations(std::size_t nth, bool and_after = false);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

  // How many allocations were refused so far.
  std::size_t refused() const;
};

}  // namespace quillfen::test
