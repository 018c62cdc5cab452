#include "base/alloc_testing.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

// From the sanitizer runtime, when there is one.
extern "C" [[gnu::weak]] void __sanitizer_print_stack_trace();

namespace {
std::atomic<long> allocations{0};
std::atomic<bool> tracing{false};
// Allocations with a count in [failFrom, failTo) fail.
std::atomic<long> failFrom{0};
std::atomic<long> failTo{0};

// Not inlined, so that the compiler does not pair malloc and free across
// the replaced operators (-Wmismatched-new-delete). Every plain form is
// replaced, so that all of them meet the same free.
[[gnu::noinline]] void* countedNew(std::size_t n) noexcept {
  const long index = allocations.fetch_add(1, std::memory_order_relaxed);
  if (index >= failFrom.load(std::memory_order_relaxed) &&
      index < failTo.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  // Off while printing: the printing may allocate too.
  if (tracing.exchange(false) && __sanitizer_print_stack_trace != nullptr) {
    std::fprintf(stderr, "allocation of %zu bytes:\n", n);
    __sanitizer_print_stack_trace();
    tracing = true;
  }
  return std::malloc(n ? n : 1);
}

}  // namespace

namespace base::testing {

long Allocations() { return allocations.load(std::memory_order_relaxed); }

void TraceAllocations(bool on) { tracing = on; }

void FailAllocations(long after, long count) {
  failTo = 0;
  const long from = allocations.load() + after;
  failFrom = from;
  failTo = count <= 0 ? 0 : count > LONG_MAX - from ? LONG_MAX : from + count;
}

}  // namespace base::testing

[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = countedNew(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  if (void* p = countedNew(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return countedNew(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return countedNew(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
