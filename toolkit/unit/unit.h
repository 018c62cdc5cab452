// Device-independent (Dp) and scaled (Sp) lengths, and the Metric that turns
// them into whole pixels. Plain values.
#pragma once

#include <compare>
#include <string>

namespace toolkit::unit {

// A 32-bit float length in one unit. Dp and Sp are distinct types so that a
// text size cannot be passed where a spacing is expected; both support the
// arithmetic layouts need.
template <class Unit>
struct Length {
  float V = 0;

  constexpr Length() = default;
  constexpr explicit Length(float v) : V(v) {}

  constexpr Length operator+(Length o) const { return Length(V + o.V); }
  constexpr Length operator-(Length o) const { return Length(V - o.V); }
  constexpr Length operator-() const { return Length(-V); }
  constexpr Length operator*(float k) const { return Length(V * k); }
  constexpr Length operator/(float k) const { return Length(V / k); }
  constexpr Length& operator+=(Length o) {
    V += o.V;
    return *this;
  }
  constexpr Length& operator-=(Length o) {
    V -= o.V;
    return *this;
  }
  friend constexpr Length operator*(float k, Length l) { return Length(k * l.V); }
  friend constexpr auto operator<=>(Length, Length) = default;
};

struct DpUnit {};
struct SpUnit {};
using Dp = Length<DpUnit>;  // device-independent pixels
using Sp = Length<SpUnit>;  // scaled pixels (text sizes)

// Pixels per Dp and per Sp. A factor of exactly 0 counts as 1, so the zero
// Metric converts 1:1.
struct Metric {
  float PxPerDp = 0;
  float PxPerSp = 0;

  // round(PxPerDp · v): product in double precision, halves away from zero.
  int Dp(unit::Dp v) const;
  // round(PxPerSp · v), likewise.
  int Sp(unit::Sp v) const;
  friend bool operator==(const Metric&, const Metric&) = default;
};

}  // namespace toolkit::unit
