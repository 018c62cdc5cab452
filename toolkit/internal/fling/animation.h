// A fling: a release velocity turned into a decaying stream of whole-pixel
// scroll distances, one per frame.
#pragma once

#include <chrono>

#include "toolkit/unit/unit.h"

namespace toolkit::internal::fling {

// Inactive at its zero value.
class Animation {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Starts a fling at velocity (pixels per second, clamped to ±8000 dp)
  // unless it lies within ±50 dp; reports whether it started.
  bool Start(const unit::Metric& m, Time now, float velocity);
  // The whole pixels to move since the previous tick. The fling ends at the
  // first tick whose velocity lies within ±1 pixel per second.
  int Tick(Time now);
  bool Active() const { return v0_ != 0; }

 private:
  // Pixels already handed out.
  float x_ = 0;
  Time t0_{};
  // Start velocity; 0 means inactive.
  float v0_ = 0;
};

}  // namespace toolkit::internal::fling
