/*
 * Converts Dp and Sp lengths to whole pixels through one shared scaling helper.
 */
#include "toolkit/unit/unit.h"

#include <cmath>

namespace toolkit::unit {

namespace {

int Scale(float factor, float v) {
  if (factor == 0) factor = 1;
  // Widening to double first keeps 0.1f·5 just above 0.5, so it rounds to 1.
  return static_cast<int>(std::round(static_cast<double>(factor) * static_cast<double>(v)));
}

}  // namespace

int Metric::Dp(unit::Dp v) const { return Scale(PxPerDp, v.V); }
int Metric::Sp(unit::Sp v) const { return Scale(PxPerSp, v.V); }

}  // namespace toolkit::unit
