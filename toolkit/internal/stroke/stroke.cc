#include "toolkit/internal/stroke/stroke.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "toolkit/internal/f32/f32.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/internal/scene/scene.h"

namespace toolkit::internal::stroke {

namespace {

namespace scene = internal::scene;
using internal::f32::Rectangle;

constexpr float kFlatness = 0.01f;  // offset curve tolerance; bridge gap
constexpr double kLengthEps = 1e-10;
constexpr float kArcStep = 0.39269909f;  // π/8: 16 segments per full circle
constexpr float kPi = 3.1415927f;
constexpr int kMaxCubicSplits = 32;

// The per-segment state of the offsetting.
struct strokeState {
  Point p0, p1;  // the segment's ends
  Point n0, n1;  // offset normals at the ends, of length hw
  Point ctl;
};

using Quads = std::vector<StrokeQuad>;

Point Mid(Point a, Point b) { return a.Add(b).Mul(0.5f); }

// The length of a vector of floats, in double precision.
double Length(Point v) { return std::sqrt(double(v.X) * double(v.X) + double(v.Y) * double(v.Y)); }

float Dist(Point a, Point b) { return static_cast<float>(Length(b.Sub(a))); }

Point Pen(const Quads& q) { return q.back().Quad.To; }

void lineTo(Quads& q, Point to) {
  Point pen = Pen(q);
  q.push_back({0, {pen, Mid(pen, to), to}});
}

// Appends b to a, bridging a gap below the flatness with a line.
void appendQuads(Quads& a, const Quads& b) {
  if (b.empty()) return;
  if (a.empty()) {
    a = b;
    return;
  }
  Point pen = Pen(a), first = b.front().Quad.From;
  if (pen != first && Dist(pen, first) < kFlatness) lineTo(a, first);
  a.insert(a.end(), b.begin(), b.end());
}

// Adds one decoded segment. A segment whose control point sits on one of
// its ends is the straight line between them, but its tangent vanishes at
// that end: the normal there would be zero and the cap around it an arc of
// radius 0 (not-a-number points). It is stroked as the line it is. A segment
// that is a single point is left out, as the path builder leaves it out.
void addQuad(Quads& quads, uint32_t contour, Point from, Point ctrl, Point to) {
  if (from == to && ctrl == from) return;
  if (ctrl == from || ctrl == to) ctrl = Mid(from, to);
  quads.push_back({contour, {from, ctrl, to}});
}

void reverse(Quads& q) {
  std::reverse(q.begin(), q.end());
  for (StrokeQuad& s : q) std::swap(s.Quad.From, s.Quad.To);
}

void close(Quads& q) {
  if (q.empty()) return;
  Point first = q.front().Quad.From;
  if (Pen(q) != first) lineTo(q, first);
}

// p scaled to the signed length l.
Point normPt(Point p, float l) {
  if ((p.X == 0 && p.Y == 0) || l == 0) return {};
  const bool onAxis = p.X == 0 || p.Y == 0;
  const float along = p.X == 0 ? p.Y : p.X;
  if (onAxis && (along == l || along == -l)) return l < 0 ? p.Mul(-1) : p;
  const double h = Length(p);
  if (std::fabs(h - double(l)) < kLengthEps) return l < 0 ? p.Mul(-1) : p;
  const float k = static_cast<float>(double(l) / h);
  return p.Mul(k);
}

// The normal (tangent.y, −tangent.x) of the quad at t = 0 or 1, of length d.
Point strokePathNorm(Point p0, Point p1, Point p2, float t, float d) {
  Point tan;
  if (t == 0) {
    tan = p1.Sub(p0);
  } else if (t == 1) {
    tan = p2.Sub(p1);
  } else {
    base::Fatal("impossible");
  }
  if (tan.X == 0 && tan.Y == 0) return {};
  return normPt({tan.Y, -tan.X}, d);
}

Point lerp(Point a, Point b, float t) { return a.Mul(1 - t).Add(b.Mul(t)); }

void quadBezierSplit(Point p0, Point p1, Point p2, float t, QuadSegment& first, QuadSegment& rest) {
  const float u = 1 - t;
  const Point b = p0.Mul(u * u).Add(p1.Mul(2 * u * t)).Add(p2.Mul(t * t));
  first = {p0, lerp(p0, p1, t), b};
  rest = {b, lerp(p1, p2, t), p2};
}

// One straight chord of the offset curve of (p0, c, p2) at distance d.
void addLine(Quads& q, Point p0, Point c, Point p2, float d) {
  Point start = q.empty() ? p0.Add(strokePathNorm(p0, c, p2, 0, d)) : Pen(q);
  Point end = p2.Add(strokePathNorm(p0, c, p2, 1, d));
  q.push_back({0, {start, Mid(start, end), end}});
}

// The offset of the quad at distance d, flattened into chords.
void flattenQuadBezier(Quads& out, Point p0, Point p1, Point p2, float d) {
  const double f = kFlatness;
  float t = 0;
  while (t < 1) {
    const float sf = (p2.X - p0.X) * (p1.Y - p0.Y) - (p2.Y - p0.Y) * (p1.X - p0.X);
    const double s = sf;
    const double den = Length(p1.Sub(p0));
    if (s * den == 0) break;
    t = 2 * static_cast<float>(std::sqrt(f / 3 / std::fabs(s / den)));
    if (t >= 1) break;
    QuadSegment first, rest;
    quadBezierSplit(p0, p1, p2, t, first, rest);
    addLine(out, first.From, first.Ctrl, first.To, d);
    p0 = rest.From;
    p1 = rest.Ctrl;
    p2 = rest.To;
  }
  addLine(out, p0, p1, p2, d);
}

// An arc from the pen around c sweeping angle.
void arc(Quads& q, Point c, float angle) {
  auto [m, n] = ArcTransform(Pen(q), c, c, angle);
  for (int i = 0; i < n; i++) {
    Point p0 = Pen(q);
    Point p1 = m.Transform(p0);
    Point p2 = m.Transform(p1);
    Point ctl = p1.Mul(2).Sub(p0.Add(p2).Mul(0.5f));
    q.push_back({0, {p0, ctl, p2}});
  }
}

void strokePathRoundJoin(Quads& rhs, Quads& lhs, Point pivot, Point n0, Point n1) {
  const Point rp = pivot.Add(n1);
  const Point lp = pivot.Sub(n1);
  const double angle =
      std::atan2(double(n1.Y), double(n1.X)) - std::atan2(double(n0.Y), double(n0.X));
  if (angle <= 0) {
    arc(lhs, pivot, static_cast<float>(angle));
    lineTo(lhs, lp);
    lineTo(rhs, rp);
  } else {
    arc(rhs, pivot, static_cast<float>(angle));
    lineTo(rhs, rp);
    lineTo(lhs, lp);
  }
}

void strokePathRoundCap(Quads& q, Point pivot) { arc(q, pivot, kPi); }

// The group counts as counter-clockwise when the shoelace-like sum over its
// consecutive end points is <= 0 (y down: clockwise on screen).
bool ccw(std::span<const StrokeQuad> g) {
  float area = 0;
  for (size_t i = 1; i < g.size(); i++) {
    const Point a = g[i - 1].Quad.To, b = g[i].Quad.To;
    area += (b.X - a.X) * (b.Y + a.Y);
  }
  return area <= 0;
}

struct Outlines {
  Quads pos, neg;
  bool closed = false;
};

// The two offset outlines of a group; for an open group, one closed loop in
// pos with caps at both ends.
void offset(std::span<const StrokeQuad> g, float hw, Outlines& o, std::vector<strokeState>& states,
            Quads& piece) {
  o.pos.clear();
  o.neg.clear();
  o.closed = g.front().Quad.From == g.back().Quad.To;
  states.clear();
  for (const StrokeQuad& s : g) {
    const QuadSegment& q = s.Quad;
    states.push_back({q.From, q.To, strokePathNorm(q.From, q.Ctrl, q.To, 0, hw),
                      strokePathNorm(q.From, q.Ctrl, q.To, 1, hw), q.Ctrl});
  }
  for (size_t i = 0; i < states.size(); i++) {
    const strokeState& st = states[i];
    piece.clear();
    flattenQuadBezier(piece, st.p0, st.ctl, st.p1, hw);
    appendQuads(o.pos, piece);
    piece.clear();
    flattenQuadBezier(piece, st.p0, st.ctl, st.p1, -hw);
    appendQuads(o.neg, piece);
    const strokeState* next = nullptr;
    if (i + 1 < states.size()) {
      next = &states[i + 1];
    } else if (o.closed) {
      next = &states[0];
    }
    if (next != nullptr && next->n0 != st.n1)
      strokePathRoundJoin(o.pos, o.neg, st.p1, st.n1, next->n0);
  }
  if (o.closed) {
    close(o.pos);
    close(o.neg);
    return;
  }
  reverse(o.neg);
  strokePathRoundCap(o.pos, states.back().p1);
  appendQuads(o.pos, o.neg);
  strokePathRoundCap(o.pos, states.front().p0);
  close(o.pos);
}

double PointDist(Point a, Point b) { return Length(b.Sub(a)); }

// The radii of the ellipse with foci f1, f2 through p (major first) and its
// tilt alpha.
std::pair<double, double> Radii(Point p, Point f1, Point f2, double& alpha) {
  alpha = 0;
  if (f1 == f2) {
    const double r = PointDist(f1, p);
    return {r, r};
  }
  const double a = (PointDist(f1, p) + PointDist(f2, p)) / 2;
  const double c = PointDist(f1, f2) / 2;
  const double b = std::sqrt(a * a - c * c);
  if (f1.X == f2.X) {
    alpha = M_PI / 2;
    if (f1.Y < f2.Y) alpha = -alpha;
  } else {
    alpha = std::acos(std::fabs(double(f1.X) - double(f2.X)) / 2 / c);
  }
  return a > b ? std::pair{a, b} : std::pair{b, a};
}

// Approximates the cubic with quads, splitting at t = 0.5 until the error
// bound is within tol or the shared split budget is spent.
int approxCubeTo(std::vector<QuadSegment>& quads, int splits, float tol, Point from, Point c0,
                 Point c1, Point to) {
  const Point q = c0.Mul(3).Sub(from).Add(c1.Mul(3)).Sub(to).Mul(0.25f);
  if (splits >= kMaxCubicSplits) {
    quads.push_back({from, q, to});
    return splits;
  }
  const Point v = c0.Mul(3).Sub(from).Sub(c1.Mul(3).Sub(to));
  if (tol >= (v.X * v.X + v.Y * v.Y) * 3 / 1296) {
    quads.push_back({from, q, to});
    return splits;
  }
  auto mid = [](Point a, Point b) { return a.Add(b.Sub(a).Mul(0.5f)); };
  const Point m01 = mid(from, c0), m12 = mid(c0, c1), m23 = mid(c1, to);
  const Point m012 = mid(m01, m12), m123 = mid(m12, m23);
  const Point m = mid(m012, m123);
  splits++;
  splits = approxCubeTo(quads, splits, tol, from, m01, m012, m);
  return approxCubeTo(quads, splits, tol, m, m123, m23, to);
}

}  // namespace

std::pair<Affine2D, int> ArcTransform(Point p, Point f1, Point f2, float angle) {
  const float s = std::fabs(angle / kArcStep);
  const int n = std::max(1, static_cast<int>(std::ceil(double(s))));
  double alpha = 0;
  auto [rx, ry] = Radii(p, f1, f2, alpha);
  const float theta = angle / static_cast<float>(n);
  const Point centre = f1.Add(f2).Mul(0.5f);
  const Affine2D ref = Affine2D()
                           .Offset(centre.Mul(-1))
                           .Rotate({}, static_cast<float>(-alpha))
                           .Scale({}, {static_cast<float>(1 / rx), static_cast<float>(1 / ry)});
  const Affine2D inv = ref.Invert();
  const Affine2D rot = Affine2D().Rotate({}, theta / 2);
  return {inv.Mul(rot).Mul(ref), n};
}

std::vector<QuadSegment>& SplitCubic(Point from, Point ctrl0, Point ctrl1, Point to,
                                     std::vector<QuadSegment>& quads) {
  const Rectangle box = Rectangle{from, ctrl0}.Canon().Union(Rectangle{ctrl1, to}.Canon());
  const float t = 0.001f * std::max(box.Dx(), box.Dy());
  approxCubeTo(quads, 0, t * t, from, ctrl0, ctrl1, to);
  return quads;
}

StrokeQuads StrokePathCommands(std::span<const uint8_t> pathData, float width) {
  const size_t records = pathData.size() / ops::kPathRecordLen;
  Quads quads;
  quads.reserve(2 * records);
  std::vector<QuadSegment> scratch;
  scratch.reserve(10);
  for (size_t i = 0; i < records; i++) {
    std::span<const uint8_t> rec = pathData.subspan(i * ops::kPathRecordLen, ops::kPathRecordLen);
    const uint32_t contour = ops::ReadU32(rec.data());
    const scene::Command cmd = ops::DecodeCommand(rec.subspan(4));
    switch (cmd.Op()) {
      case scene::kOpLine: {
        auto [from, to] = scene::DecodeLine(cmd);
        addQuad(quads, contour, from, Mid(from, to), to);
        break;
      }
      case scene::kOpQuad: {
        auto [from, ctrl, to] = scene::DecodeQuad(cmd);
        addQuad(quads, contour, from, ctrl, to);
        break;
      }
      case scene::kOpCubic: {
        auto [from, c0, c1, to] = scene::DecodeCubic(cmd);
        // Controls on the ends: the line between them (its quads would start
        // and end with a vanishing tangent).
        if ((c0 == from || c0 == to) && (c1 == from || c1 == to)) {
          addQuad(quads, contour, from, Mid(from, to), to);
          break;
        }
        scratch.clear();
        for (const QuadSegment& q : SplitCubic(from, c0, c1, to, scratch)) {
          addQuad(quads, contour, q.From, q.Ctrl, q.To);
        }
        break;
      }
      case scene::kOpGap:
        break;
      default:
        base::Fatal("unsupported scene command");
    }
  }

  StrokeQuads out;
  // A band of no width covers nothing; stroking it would sweep arcs of
  // radius 0, whose transforms divide by zero and fill the outline with NaN.
  if (!(width > 0)) return out;
  const float hw = 0.5f * width;
  Outlines o;
  std::vector<strokeState> states;
  Quads piece;
  std::span<const StrokeQuad> all(quads);
  for (size_t start = 0; start < all.size();) {
    size_t end = start + 1;
    while (end < all.size() && all[end].Contour == all[start].Contour) end++;
    std::span<const StrokeQuad> group = all.subspan(start, end - start);
    offset(group, hw, o, states, piece);
    if (!o.closed) {
      appendQuads(out, o.pos);
    } else if (ccw(group)) {
      reverse(o.neg);
      appendQuads(out, o.pos);
      appendQuads(out, o.neg);
    } else {
      reverse(o.pos);
      appendQuads(out, o.neg);
      appendQuads(out, o.pos);
    }
    start = end;
  }
  return out;
}

}  // namespace toolkit::internal::stroke
