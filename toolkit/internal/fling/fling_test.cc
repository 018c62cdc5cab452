#include <gtest/gtest.h>

#include "toolkit/internal/fling/animation.h"
#include "toolkit/internal/fling/extrapolation.h"

namespace toolkit::internal::fling {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(Extrapolation, NeedsThreeSamples) {
  Extrapolation e;
  EXPECT_EQ(e.Estimate().Velocity, 0);
  e.Sample(0ms, 0);
  e.Sample(10ms, 10);
  Estimate got = e.Estimate();
  EXPECT_EQ(got.Velocity, 0);
  EXPECT_EQ(got.Distance, 0);
  e.Sample(20ms, 20);
  EXPECT_NEAR(e.Estimate().Velocity, -1000, 1);
}

TEST(Extrapolation, UsesOnlyRecentSamples) {
  struct Case {
    const char* name;
    std::vector<int> times;  // ms; position = time
    float distance;          // newest position minus oldest used
  };
  // clang-format off
  const Case cases[] = {
      // 16 samples over 150 ms: those at 60..150 lie within 100 ms of the newest.
      {"window of 100 ms", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150}, 90},
      // A 50 ms gap cuts the older samples off.
      {"gap", {0, 10, 20, 70, 80, 90}, 20},
      // The ring keeps 20 samples; older ones are overwritten.
      {"ring wraps", {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95,
                      100, 105, 110}, 95},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extrapolation e;
    // Garbage far in the past must never enter the fit.
    e.Sample(-1000ms, 12345);
    for (int ms : c.times) e.Sample(milliseconds(ms), float(ms));
    Estimate got = e.Estimate();
    EXPECT_FLOAT_EQ(got.Distance, c.distance);
    EXPECT_NEAR(got.Velocity, -1000, 1);
  }
}

TEST(Extrapolation, QuadraticMotionGivesReleaseVelocity) {
  // x = 5000·t²: the velocity at the newest sample (t = 0.05 s) is 500 px/s.
  Extrapolation e;
  for (int ms = 0; ms <= 50; ms += 10) {
    double t = ms / 1000.0;
    e.Sample(milliseconds(ms), float(5000 * t * t));
  }
  EXPECT_NEAR(e.Estimate().Velocity, -500, 1);
}

TEST(Extrapolation, DegenerateTimesGiveNoEstimate) {
  Extrapolation e;
  for (int i = 0; i < 5; i++) e.Sample(10ms, float(i));
  EXPECT_EQ(e.Estimate().Velocity, 0);
}

TEST(Animation, StartThresholds) {
  const auto now = Animation::Time{} + 1s;
  struct Case {
    const char* name;
    unit::Metric metric;
    float velocity;
    bool started;
  };
  const Case cases[] = {
      {"below minimum", {}, 40, false},
      {"minimum exactly", {}, 50, false},
      {"negative below minimum", {}, -50, false},
      {"above minimum", {}, 51, true},
      {"minimum scales with the metric", {2, 2}, 90, false},
      {"above the scaled minimum", {2, 2}, -101, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Animation a;
    EXPECT_EQ(a.Start(c.metric, now, c.velocity), c.started);
    EXPECT_EQ(a.Active(), c.started);
  }
}

TEST(Animation, FlingHandsOutItsDistanceAndEnds) {
  const auto t0 = Animation::Time{} + 10s;
  Animation a;
  ASSERT_TRUE(a.Start({}, t0, 60));
  int total = 0;
  auto t = t0;
  while (a.Active()) {
    t += 16ms;
    total += a.Tick(t);
    ASSERT_LT(t - t0, 2s);
  }
  EXPECT_EQ(total, 14);
  // 60·e^(−4.2·s) drops below 1 at s ≈ 0.9748.
  EXPECT_GT(t - t0, 974ms);
  EXPECT_LE(t - t0, 975ms + 16ms);
  EXPECT_EQ(a.Tick(t + 1s), 0);
}

TEST(Animation, VelocityIsClamped) {
  const auto t0 = Animation::Time{} + 10s;
  for (float v : {9000.0f, -20000.0f}) {
    SCOPED_TRACE(v);
    Animation a;
    ASSERT_TRUE(a.Start({}, t0, v));
    // The whole fling at once: 8000 / 4.2 = 1904.76 pixels.
    EXPECT_EQ(a.Tick(t0 + 100s), v > 0 ? 1904 : -1904);
    EXPECT_FALSE(a.Active());
  }
}

TEST(Matrix, OutOfRangeStops) {
  internal::matrix m(2, 3);
  EXPECT_DEATH(m.get(2, 0), "row out of range");
  EXPECT_DEATH(m.set(0, 3, 1), "col out of range");
  float x[] = {1, 2, 3};
  std::array<float, 3> c;
  EXPECT_DEATH(internal::polyFit(x, 3, x, 2, &c), "X and Y lengths differ");
}

}  // namespace
}  // namespace toolkit::internal::fling
