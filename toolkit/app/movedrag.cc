/*
 * Drives the three phases of a press on the move area: Press arms it or leaves it idle, Motion
 * hands the move over once either axis passes the scaled threshold, and Release reports a
 * hand-over and resets.
 */
#include "toolkit/app/movedrag.h"

#include <cstdlib>

namespace toolkit::app::internal {

void moveDrag::Press(bool onMoveArea, int x, int y) {
  phase_ = onMoveArea ? phase::armed : phase::idle;
  x_ = x;
  y_ = y;
}

bool moveDrag::Motion(bool held, int x, int y, float pxPerDp) {
  if (phase_ != phase::armed) return false;
  if (!held) {
    // The release went elsewhere (another client's grab): no drag follows.
    phase_ = phase::idle;
    return false;
  }
  const float threshold = kThresholdDp * (pxPerDp > 0 ? pxPerDp : 1);
  // The threshold must be passed, not just reached: at scale 1 a move of 8 px stays a click and 9
  // px hands over.
  if (float(std::abs(x - x_)) <= threshold && float(std::abs(y - y_)) <= threshold) return false;
  phase_ = phase::handedOver;
  return true;
}

bool moveDrag::Release() {
  const bool withdraw = phase_ == phase::handedOver;
  phase_ = phase::idle;
  return withdraw;
}

}  // namespace toolkit::app::internal
