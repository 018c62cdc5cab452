// Allocation counting and failures for tests and benchmarks (target km::base_alloc_testing).
// Linking the target replaces the global operator new and delete of the whole
// program, so it is a target of its own that only the programs which count
// allocations link.
#pragma once

namespace base::testing {

// The operator new calls of the program so far, in every form.
long Allocations();

// Makes allocations fail, for tests of what runs out of memory: after the
// next `after` counted allocations (on any thread), the `count` that follow
// fail (operator new throws std::bad_alloc, its nothrow forms return null).
// FailAllocations(0, 0) turns it off.
void FailAllocations(long after, long count);

// While on, each counted allocation prints its size and the stack that made
// it to standard error (in sanitizer builds, which can print a stack), which
// names what a steady frame should not have allocated.
void TraceAllocations(bool on);

}  // namespace base::testing
