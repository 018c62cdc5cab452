/*
 * Keeps a ring of recent (time, position) samples and estimates a release velocity from the newest
 * closely spaced run of them. Estimate walks the ring newest first, expresses each sample's
 * position and time relative to the newest, and passes them to polyFit. polyFit solves the
 * least-squares quadratic through a Gram–Schmidt QR decomposition of the 3×n matrix of powers of
 * the times. The linear coefficient is then the slope at the newest sample.
 */
#include "toolkit/internal/fling/extrapolation.h"

#include <cmath>
#include <cstdio>

#include "base/error.h"

namespace toolkit::internal::fling {

using namespace std::chrono_literals;

void Extrapolation::Sample(std::chrono::nanoseconds t, float v) {
  lastValue_ = v;
  // While the ring is filling, idx_ equals n_ and samples are appended; after 20 samples each new
  // one overwrites the oldest at idx_.
  if (idx_ == n_ && n_ < kHistory) {
    samples_[std::size_t(n_++)] = {t, v};
  } else {
    samples_[std::size_t(idx_)] = {t, v};
  }
  idx_++;
  if (idx_ == kHistory) idx_ = 0;
}

const Extrapolation::sample& Extrapolation::newest(int i) const {
  // i = 0 is the slot written last. For example, with n_ = 20 and idx_ = 3, (3 + 20 − 0 − 1) % 20
  // = 2. Callers need n_ > 0.
  return samples_[std::size_t((idx_ + n_ - i - 1) % n_)];
}

fling::Estimate Extrapolation::Estimate() const {
  if (n_ == 0) return {};
  std::array<float, kHistory> values{}, times{};
  const sample& first = newest(0);
  sample prev = first;
  int count = 0;
  for (int i = 0; i < n_; i++) {
    const sample& s = newest(i);
    // Stops at the first sample 100 ms or more older than the newest, or 40 ms or more older than
    // the sample after it. A 50 ms gap therefore drops everything before it.
    if (first.t - s.t >= 100ms || prev.t - s.t >= 40ms) break;
    values[std::size_t(count)] = first.v - s.v;
    // Times are negative offsets from the newest sample, and values are newest minus older, so the
    // fitted slope is the negated rate of change.
    times[std::size_t(count)] = float(std::chrono::duration<double>(s.t - first.t).count());
    count++;
    prev = s;
  }
  std::array<float, 3> coef{};
  if (!internal::polyFit(times.data(), count, values.data(), count, &coef)) return {};
  // polyFit succeeds only with count ≥ 3, so the index is valid. values[0] is 0, and the distance
  // is newest minus oldest position used.
  return {coef[1], values[std::size_t(count - 1)] - values[0]};
}

namespace internal {

std::size_t matrix::index(int r, int c) const {
  if (r < 0 || r >= rows_) base::Fatal("row out of range");
  if (c < 0 || c >= cols_) base::Fatal("col out of range");
  return std::size_t(r * cols_ + c);
}

float matrix::get(int r, int c) const { return data_[index(r, c)]; }
void matrix::set(int r, int c, float v) { data_[index(r, c)] = v; }

matrix matrix::mul(const matrix& m) const {
  matrix res(rows_, m.cols_);
  for (int i = 0; i < rows_; i++) {
    for (int j = 0; j < m.cols_; j++) {
      float v = 0;
      for (int k = 0; k < cols_; k++) v += get(i, k) * m.get(k, j);
      res.set(i, j, v);
    }
  }
  return res;
}

matrix matrix::transpose() const {
  matrix t(cols_, rows_);
  for (int i = 0; i < rows_; i++)
    for (int j = 0; j < cols_; j++) t.set(j, i, get(i, j));
  return t;
}

bool matrix::approxEqual(const matrix& m) const {
  if (rows_ != m.rows_ || cols_ != m.cols_) return false;
  for (std::size_t i = 0; i < data_.size(); i++) {
    // Element-wise absolute tolerance of 1e-5.
    if (std::fabs(data_[i] - m.data_[i]) > 1e-5f) return false;
  }
  return true;
}

std::string matrix::String() const {
  std::string s;
  char buf[32];
  for (int i = 0; i < rows_; i++) {
    for (int j = 0; j < cols_; j++) {
      std::snprintf(buf, sizeof buf, "%f, ", double(get(i, j)));
      s += buf;
    }
    s += "\n";
  }
  return s;
}

namespace {

float dotRows(const matrix& a, int ra, const matrix& b, int rb) {
  float d = 0;
  for (int c = 0; c < a.cols(); c++) d += a.get(ra, c) * b.get(rb, c);
  return d;
}

}  // namespace

bool decomposeQR(const matrix& a, matrix* q, matrix* r) {
  int rows = a.rows(), cols = a.cols();
  *q = matrix(rows, cols);
  *r = matrix(rows, rows);
  // Each row of q starts as row i of a with its projections on the earlier unit rows removed. It
  // is then normalised, and r(i, k) records row k of a projected on it for k ≥ i.
  for (int i = 0; i < rows; i++) {
    for (int c = 0; c < cols; c++) q->set(i, c, a.get(i, c));
    for (int j = 0; j < i; j++) {
      float d = dotRows(*q, j, *q, i);
      for (int c = 0; c < cols; c++) q->set(i, c, q->get(i, c) - d * q->get(j, c));
    }
    float norm = std::sqrt(dotRows(*q, i, *q, i));
    // A near-zero remainder means row i lies in the span of the earlier rows. For example, equal
    // times make the t row a multiple of the row of ones.
    if (norm < 1e-6f) return false;
    float inv = 1 / norm;
    for (int c = 0; c < cols; c++) q->set(i, c, q->get(i, c) * inv);
    for (int k = i; k < rows; k++) r->set(i, k, dotRows(*q, i, a, k));
  }
  return true;
}

bool polyFit(const float* x, int nx, const float* y, int ny, std::array<float, 3>* coef) {
  if (nx != ny) base::Fatal("X and Y lengths differ");
  constexpr int kDegree = 2;
  int n = nx;
  if (n <= kDegree) return false;
  // Row 0 is all ones, row 1 the times and row 2 their squares.
  matrix a(kDegree + 1, n);
  for (int i = 0; i < n; i++) {
    a.set(0, i, 1);
    for (int j = 1; j <= kDegree; j++) a.set(j, i, a.get(j - 1, i) * x[i]);
  }
  matrix q(0, 0), r(0, 0);
  if (!decomposeQR(a, &q, &r)) return false;
  // Back substitution from the highest degree: c_i = (q_i·y − Σ_{k>i} r(i, k)·c_k) / r(i, i). This
  // relies on r holding entries only for k ≥ i.
  for (int i = kDegree; i >= 0; i--) {
    float c = 0;
    for (int k = 0; k < n; k++) c += q.get(i, k) * y[k];
    for (int k = kDegree; k > i; k--) c -= r.get(i, k) * (*coef)[std::size_t(k)];
    c /= r.get(i, i);
    (*coef)[std::size_t(i)] = c;
  }
  return true;
}

}  // namespace internal
}  // namespace toolkit::internal::fling
