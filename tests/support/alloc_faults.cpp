#include "support/alloc_faults.h"

#include <cstdlib>
#include <new>

namespace {

// Trivial thread-locals: reading them allocates nothing and registers no
// destructor.
thread_local bool t_armed = false;
thread_local bool t_and_after = false;
thread_local std::size_t t_count = 0;
thread_local std::size_t t_nth = 0;
thread_local std::size_t t_refused = 0;

void* allocate(std::size_t n) noexcept {
  if (t_armed) {
    const std::size_t seen = ++t_count;
    if (seen == t_nth || (t_and_after && seen > t_nth)) {
      ++t_refused;
      return nullptr;
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace quillfen::test {

FailAllocations::FailAllocations(std::size_t nth, bool and_after) {
  t_count = 0;
  t_nth = nth;
  t_and_after = and_after;
  t_refused = 0;
  t_armed = true;
}

FailAllocations::~FailAllocations() { t_armed = false; }

std::size_t FailAllocations::refused() const { return t_refused; }

}  // namespace quillfen::test

// Both the throwing and the nothrow forms, and every plain delete, so that
// what one allocates the other frees, sanitizer builds included (their
// runtimes supply the array and aligned forms, which keep to themselves).
void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
