// Velocity estimate of a touch drag: the recent positions are fitted with a
// least-squares quadratic and the linear term is the release velocity.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace toolkit::internal::fling {

// The release velocity (pixels per second) and the distance (pixels) covered by
// the samples used; both 0 when no estimate can be made.
struct Estimate {
  float Velocity = 0;
  float Distance = 0;
};

// Keeps the last 20 positions of one axis. The zero value is empty.
class Extrapolation {
 public:
  // Records position v at pointer-event time t.
  void Sample(std::chrono::nanoseconds t, float v);
  // Records the last position moved by delta.
  void SampleDelta(std::chrono::nanoseconds t, float delta) { Sample(t, lastValue_ + delta); }
  // Uses only samples within 100 ms of the newest and not after a gap of
  // 40 ms or more; fewer than 3 such samples give no estimate. The velocity is
  // the negative of the position's rate of change, so it has the sign of a
  // drag-scroll distance.
  fling::Estimate Estimate() const;

 private:
  struct sample {
    std::chrono::nanoseconds t{0};
    float v = 0;
  };
  static constexpr int kHistory = 20;

  const sample& newest(int i) const;

  int idx_ = 0;
  int n_ = 0;
  float lastValue_ = 0;
  std::array<sample, kHistory> samples_{};
};

namespace internal {

// A row-major float matrix; access outside it stops the process.
class matrix {
 public:
  matrix(int rows, int cols) : rows_(rows), cols_(cols), data_(std::size_t(rows * cols)) {}
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  float get(int r, int c) const;
  void set(int r, int c, float v);
  matrix mul(const matrix& m) const;
  matrix transpose() const;
  bool approxEqual(const matrix& m) const;
  std::string String() const;

 private:
  std::size_t index(int r, int c) const;
  int rows_, cols_;
  std::vector<float> data_;
};

// Q (rows x cols) and R (rows x rows) with A = QᵀR; false when a row of A is
// (nearly) dependent on the earlier ones.
bool decomposeQR(const matrix& a, matrix* q, matrix* r);
// The least-squares quadratic c0 + c1·t + c2·t² through (x, y); false with
// fewer than 3 points or a degenerate fit. Lengths that differ stop the
// process.
bool polyFit(const float* x, int nx, const float* y, int ny, std::array<float, 3>* coef);

}  // namespace internal
}  // namespace toolkit::internal::fling
