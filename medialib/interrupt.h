// The interrupt check of a conversion, as its stages poll it.
#pragma once

namespace medialib {

// An interrupt check (a job's): the
// conversion stops when check(opaque) returns non-zero. Callable from any
// thread.
struct Interrupt {
  int (*check)(void* opaque) = nullptr;
  void* opaque = nullptr;
  bool Requested() const { return check != nullptr && check(opaque) != 0; }
  // The form of FFmpeg's AVIOInterruptCB: opaque is an Interrupt.
  static int Poll(void* opaque) { return static_cast<const Interrupt*>(opaque)->Requested(); }
};

// A stage stops with base::CancelledError once the check asks it to.

}  // namespace medialib
