/*
 * Start stores a clamped start velocity and time, and each Tick evaluates the integral of
 * v0·e^(kDecay·s) at the current time. It hands out only the whole pixels beyond what was already
 * given, so truncation errors never build up over a fling.
 */
#include "toolkit/internal/fling/animation.h"

#include <algorithm>
#include <cmath>

namespace toolkit::internal::fling {

namespace {
constexpr float kMinFlingVelocity = 50;    // dp per second
constexpr float kMaxFlingVelocity = 8000;  // dp per second
constexpr float kDecay = -4.2f;            // per second
}  // namespace

bool Animation::Start(const unit::Metric& m, Time now, float velocity) {
  if (!std::isfinite(velocity)) return false;
  float min = float(m.Dp(unit::Dp(kMinFlingVelocity)));
  // Velocities at or inside the threshold, such as exactly 50 at a unit metric, start nothing.
  if (-min <= velocity && velocity <= min) return false;
  float max = float(m.Dp(unit::Dp(kMaxFlingVelocity)));
  velocity = std::clamp(velocity, -max, max);
  t0_ = now;
  v0_ = velocity;
  x_ = 0;
  return true;
}

int Animation::Tick(Time now) {
  if (v0_ == 0) return 0;
  double s = std::chrono::duration<double>(now - t0_).count();
  float e = float(std::exp(double(kDecay) * s));
  float pos = v0_ * e / kDecay - v0_ / kDecay;
  // Truncating toward zero keeps the fraction in pos for a later tick, for both signs.
  float dist = std::trunc(pos - x_);
  x_ += dist;
  float v = v0_ * e;
  // Setting v0_ to 0 ends the fling: Active turns false and later ticks return 0.
  if (-1 < v && v < 1) v0_ = 0;
  return int(dist);
}

}  // namespace toolkit::internal::fling
