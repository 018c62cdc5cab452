// The interrupt check of a conversion, as its stages poll it.
#pragma once

#include <atomic>

namespace medialib {

// An interrupt check (a job's): the
// conversion stops when check(opaque) returns non-zero. Callable from any
// thread. A stop asked for once holds for the rest of the conversion
// (stopped, shared by every copy of the check, when not null), whatever
// the check returns later.
struct Interrupt {
  int (*check)(void* opaque) = nullptr;
  void* opaque = nullptr;
  std::atomic<bool>* stopped = nullptr;
  bool Requested() const {
    if (stopped != nullptr && stopped->load(std::memory_order_relaxed)) return true;
    if (check == nullptr || check(opaque) == 0) return false;
    if (stopped != nullptr) stopped->store(true, std::memory_order_relaxed);
    return true;
  }
  // The form of FFmpeg's AVIOInterruptCB: opaque is an Interrupt.
  static int Poll(void* opaque) { return static_cast<const Interrupt*>(opaque)->Requested(); }
};

// A stage stops with base::CancelledError once the check asks it to.

}  // namespace medialib
