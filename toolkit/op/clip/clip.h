// Clip areas: the path builder, finished paths, and the clip operation that
// pushes an area (a rectangle, a rounded rectangle, a filled or stroked path)
// onto an operation list.
//
// Ownership and lifetime:
//  - A Path records straight into the list given to Begin, as one macro; the
//    list is in multi-op mode from Begin to End, and any other single op
//    written to it meanwhile stops the process. A path abandoned before End
//    leaves its list in that mode.
//  - A PathSpec replays the recorded segments through a call into that list:
//    it is valid while the list is not reset (the text shaper keeps glyph
//    paths in lists of its own for that reason) and may be used in other
//    lists.
//  - A Stack is the handle of a pushed clip; pop it inside the same innermost
//    recording, clips in reverse order.
#pragma once

#include <cstdint>

#define XXH_STATIC_LINKING_ONLY  // the streaming state lives inside Path
#include <xxhash.h>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/f32/f32.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/op.h"

namespace toolkit::op::clip {

using f32::Point;

class Op;

// A finished path: the call that replays its segment records, whether it has
// any, its bounds rounded out to whole pixels, its shape and its hash (which
// identifies its commands within one run of the program).
class PathSpec {
 public:
  PathSpec() = default;
  const CallOp& Spec() const { return spec_; }
  bool HasSegments() const { return hasSegments_; }
  image::Rectangle Bounds() const { return bounds_; }
  internal::ops::Shape Shape() const { return shape_; }
  uint64_t Hash() const { return hash_; }

  // The same path, whose recording keeps owner alive wherever it is used
  // (see CallOp::WithOwner).
  PathSpec WithOwner(std::shared_ptr<const void> owner) const {
    PathSpec p = *this;
    p.spec_ = spec_.WithOwner(std::move(owner));
    return p;
  }

 private:
  friend class Path;
  friend class Op;
  friend struct Rect;
  CallOp spec_;
  bool hasSegments_ = false;
  image::Rectangle bounds_;
  internal::ops::Shape shape_ = internal::ops::ShapePath;
  uint64_t hash_ = 0;
};

// Records a path of lines, quadratic and cubic segments. Coordinates are in
// the list's current transform; contours are closed for filling by End.
class Path {
 public:
  Path() = default;
  // Starts recording into o (stops with "cannot mix multi ops with single
  // ones" while another path is being recorded into o).
  void Begin(Ops& o);
  // Ends the current contour and starts a new one at to (or pen + delta).
  void MoveTo(Point to);
  void Move(Point delta);
  void LineTo(Point to);
  void Line(Point delta);
  void QuadTo(Point ctrl, Point to);
  void Quad(Point ctrl, Point to);  // both relative to the pen
  void CubeTo(Point ctrl0, Point ctrl1, Point to);
  void Cube(Point ctrl0, Point ctrl1, Point to);  // all relative to the pen
  // Closes the contour with a line back to its start.
  void Close();
  // Finishes the recording.
  PathSpec End();
  // The pen.
  Point Pos() const { return pen_; }

 private:
  void write(const internal::scene::Command& c);
  void expand(Point p);
  void gap();

  internal::ops::Ops* ops_ = nullptr;
  uint32_t contour_ = 0;
  Point pen_;
  MacroOp macro_;
  Point start_;
  bool hasSegments_ = false;
  internal::f32::Rectangle bounds_;
  XXH64_state_t hash_{};
};

// The handle of a pushed clip.
class Stack {
 public:
  Stack() = default;
  // Ends the clip: checks the macro boundary and the balance, then writes
  // OpPopClip.
  void Pop();

 private:
  friend class Op;
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_;
  uint32_t macroID_ = 0;
};

// A clip area ready to push: a path, its inside (outline) or a stroke of
// width pixels (0: no stroke).
class Op {
 public:
  Op() = default;
  // Pushes the area: the ops that follow are clipped to it until Pop.
  Stack Push(Ops& o) const;

 private:
  friend struct Rect;
  friend struct RRect;
  friend struct Outline;
  friend struct Stroke;
  PathSpec path_;
  bool outline_ = false;
  float width_ = 0;
};

// An integer rectangle, recorded without path data.
struct Rect {
  image::Point Min;
  image::Point Max;

  Rect() = default;
  Rect(image::Rectangle r) : Min(r.Min), Max(r.Max) {}  // NOLINT: a Rect is a rectangle
  Rect(image::Point min, image::Point max) : Min(min), Max(max) {}

  clip::Op Op() const;
  clip::PathSpec Path() const;
  Stack Push(Ops& o) const;
  image::Rectangle Rectangle() const { return {Min, Max}; }
};

// A rectangle with rounded corners (radii in whole pixels): SE bottom right,
// SW bottom left, NW top left, NE top right.
struct RRect {
  clip::Rect Rect;
  int SE = 0, SW = 0, NW = 0, NE = 0;

  // All radii 0: the rectangle's Op; otherwise records the outline into o.
  clip::Op Op(Ops& o) const;
  Stack Push(Ops& o) const;
  // Records the outline (clockwise on screen) into o.
  clip::PathSpec Path(Ops& o) const;
};

RRect UniformRRect(image::Rectangle r, int radius);

// The inside of a path.
struct Outline {
  clip::PathSpec Path;
  clip::Op Op() const;
};

// The band of Width pixels around a path.
struct Stroke {
  clip::PathSpec Path;
  float Width = 0;
  clip::Op Op() const;
};

}  // namespace toolkit::op::clip
