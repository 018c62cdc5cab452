/*
 * Implements the float point and affine transform operations and their text forms. Affine2D keeps
 * its six entries with the diagonal stored less one. Each method therefore recovers the true
 * entries through Elems, or adds 1 itself, and builds its result through NewAffine2D, which
 * subtracts the 1 again. Scale and Rotate about a nonzero point shift that point to zero, apply
 * the zero-origin case and shift back. Point::String uses ShortFloat, and Affine2D::String uses
 * SixDigits, which trims through TrimZeros.
 */
#include "toolkit/f32/f32.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace toolkit::f32 {

namespace {

// Shortest plain decimal that reads back to v.
std::string ShortFloat(float v) {
  // Fixed format without a precision makes to_chars pick the shortest digits that read back to the
  // same float, never with an exponent: 1e10f gives 10000000000 and 1e-5f gives 0.00001.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Drops trailing zeros of the fraction (and a bare point) of a number that
// may end in an exponent.
std::string TrimZeros(std::string s) {
  size_t e = s.find('e');
  std::string exp = e == std::string::npos ? "" : s.substr(e);
  std::string mant = s.substr(0, e);
  // Trimming only where there is a point leaves integer forms whole; without the check, 100000
  // would lose its zeros and become 1.
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  mant += exp;
  return mant;
}

// At most six significant digits, in the shorter of plain and exponent
// notation (plain on a tie). The plain form is only a candidate while it can
// show the number with six digits, i.e. for a decimal exponent below 6.
std::string SixDigits(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5e", static_cast<double>(v));
  std::string expForm = TrimZeros(buf);
  const char* e = std::strchr(buf, 'e');
  int exp10 = e ? std::atoi(e + 1) : 0;
  if (exp10 >= 6) return expForm;
  // Picks enough decimals for the plain form to show six significant digits too: exponent 0 gives
  // five (1.5 prints 1.50000, trimmed to 1.5), exponent -7 gives twelve, exponent 5 none.
  int decimals = exp10 >= 5 ? 0 : 5 - exp10;
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  std::string plain = TrimZeros(buf);
  // Strict less-than keeps plain on a tie. Traced: 100000 prints plain as 100000 (6 chars) against
  // 1e+05 (5), so the exponent form wins; 0.333333343 gives 0.333333 (8) against 3.33333e-01 (11),
  // so plain wins.
  return expForm.size() < plain.size() ? expForm : plain;
}

}  // namespace

image::Point Point::Round() const {
  return {static_cast<int>(std::round(static_cast<double>(X))),
          static_cast<int>(std::round(static_cast<double>(Y)))};
}

std::string Point::String() const {
  std::string s = "(";
  s += ShortFloat(X);
  s += ',';
  s += ShortFloat(Y);
  s += ')';
  return s;
}

Affine2D NewAffine2D(float sx, float hx, float ox, float hy, float sy, float oy) {
  Affine2D t;
  t.a_ = sx - 1;
  t.b_ = hx;
  t.c_ = ox;
  t.d_ = hy;
  t.e_ = sy - 1;
  t.f_ = oy;
  return t;
}

void Affine2D::Elems(float& sx, float& hx, float& ox, float& hy, float& sy, float& oy) const {
  sx = a_ + 1;
  hx = b_;
  ox = c_;
  hy = d_;
  sy = e_ + 1;
  oy = f_;
}

std::array<float, 6> Affine2D::Elems() const { return {a_ + 1, b_, c_, d_, e_ + 1, f_}; }

Affine2D Affine2D::Offset(Point p) const {
  Affine2D t = *this;
  t.c_ += p.X;
  t.f_ += p.Y;
  return t;
}

Affine2D Affine2D::Scale(Point origin, Point factor) const {
  if (origin == Point{}) {
    Affine2D t;
    // Scaling after the transform multiplies the whole first row, offset included, by factor.X and
    // the second by factor.Y. Each diagonal entry is made true, scaled, and stored less one again:
    // stored 1 (true 2) scaled by 3 becomes true 6, stored 5.
    t.a_ = (a_ + 1) * factor.X - 1;
    t.b_ = b_ * factor.X;
    t.c_ = c_ * factor.X;
    t.d_ = d_ * factor.Y;
    t.e_ = (e_ + 1) * factor.Y - 1;
    t.f_ = f_ * factor.Y;
    return t;
  }
  return Offset(Point{-origin.X, -origin.Y}).Scale(Point{}, factor).Offset(origin);
}

Affine2D Affine2D::Rotate(Point origin, float radians) const {
  if (origin == Point{}) {
    float s = static_cast<float>(std::sin(static_cast<double>(radians)));
    float k = static_cast<float>(std::cos(static_cast<double>(radians)));
    float sx, hx, ox, hy, sy, oy;
    Elems(sx, hx, ox, hy, sy, oy);
    return NewAffine2D(k * sx - s * hy, k * hx - s * sy, k * ox - s * oy,  //
                       s * sx + k * hy, s * hx + k * sy, s * ox + k * oy);
  }
  return Offset(Point{-origin.X, -origin.Y}).Rotate(Point{}, radians).Offset(origin);
}

Affine2D Affine2D::Mul(Affine2D b) const {
  float sxA, hxA, oxA, hyA, syA, oyA;
  Elems(sxA, hxA, oxA, hyA, syA, oyA);
  float sxB, hxB, oxB, hyB, syB, oyB;
  b.Elems(sxB, hxB, oxB, hyB, syB, oyB);
  return NewAffine2D(sxA * sxB + hxA * hyB,        //
                     sxA * hxB + hxA * syB,        //
                     sxA * oxB + hxA * oyB + oxA,  //
                     hyA * sxB + syA * hyB,        //
                     hyA * hxB + syA * syB,        //
                     hyA * oxB + syA * oyB + oyA);
}

Affine2D Affine2D::Invert() const {
  // When the linear part is exactly the identity, the inverse is the negated offset, found without
  // any division, so Offset(3,4) inverts to exactly Offset(-3,-4).
  if (a_ == 0 && b_ == 0 && d_ == 0 && e_ == 0) {
    Affine2D t;
    t.c_ = -c_;
    t.f_ = -f_;
    return t;
  }
  float sx, hx, ox, hy, sy, oy;
  Elems(sx, hx, ox, hy, sy, oy);
  float det = sx * sy - hx * hy;
  float isx = sy / det, ihx = -hx / det, ihy = -hy / det, isy = sx / det;
  return NewAffine2D(isx, ihx, -isx * ox - ihx * oy,  //
                     ihy, isy, -ihy * ox - isy * oy);
}

Point Affine2D::Transform(Point p) const {
  float sx, hx, ox, hy, sy, oy;
  Elems(sx, hx, ox, hy, sy, oy);
  // The linear terms of each row are summed first and the offset is added last, with sy·y before
  // hy·x in the second row; the tests pin this order.
  return {(sx * p.X + hx * p.Y) + ox, (sy * p.Y + hy * p.X) + oy};
}

std::string Affine2D::String() const {
  float sx, hx, ox, hy, sy, oy;
  Elems(sx, hx, ox, hy, sy, oy);
  std::string s = "[[";
  const float row[6] = {sx, hx, ox, hy, sy, oy};
  for (int i = 0; i < 6; i++) {
    s += SixDigits(row[i]);
    s += i == 2 ? "] [" : i == 5 ? "]]" : " ";
  }
  return s;
}

}  // namespace toolkit::f32
