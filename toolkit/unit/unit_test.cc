/*
 * Checks how Metric conversions round, with zero factors, negative values and float-to-double
 * effects, and checks Length arithmetic.
 */
#include "toolkit/unit/unit.h"

#include <gtest/gtest.h>

namespace toolkit::unit {
namespace {

TEST(Metric, RoundsHalfAwayFromZero) {
  struct Case {
    float factor, v;
    int want;
    // clang-format off
  } cases[] = {
      {0, 1.5f, 2}, {1, 1.5f, 2}, {2, 1.5f, 3}, {1, -1.5f, -2}, {1, -1.4f, -1},
      {1.25f, 2, 3},   // 2.5 rounds up
      {0.1f, 5, 1},    // 0.1f·5 in double is 0.50000000745
      {1.5f, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Giving both fields the same factor checks Dp and Sp against one expectation; Metric{2, 3}
    // below shows the two fields stay independent.
    Metric m{c.factor, c.factor};
    EXPECT_EQ(m.Dp(Dp(c.v)), c.want) << c.factor << "·" << c.v;
    EXPECT_EQ(m.Sp(Sp(c.v)), c.want) << c.factor << "·" << c.v;
  }
  Metric both{2, 3};
  EXPECT_EQ(both.Dp(Dp(10)), 20);
  EXPECT_EQ(both.Sp(Sp(10)), 30);
}

TEST(Length, Arithmetic) {
  EXPECT_EQ(Dp(3) + Dp(4) * 2, Dp(11));
  EXPECT_LT(-Sp(1), Sp(0));
  // 2·1.5 is 3, and 3 divided by 3 is exactly 1, so float equality holds.
  EXPECT_EQ(2.0f * Dp(1.5f) / 3, Dp(1));
}

}  // namespace
}  // namespace toolkit::unit
