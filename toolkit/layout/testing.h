// Test support for layouts and widgets: a frame driven through a real router,
// probe widgets that report the constraints they were given, and a walk of a
// recorded operation list that reports where each op landed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/io/input/router.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/layout/layout.h"
#include "toolkit/op/op.h"

namespace toolkit::layout::testing {

// One operation as the walker met it, with the transform in force there.
struct WalkedOp {
  uint8_t Code = 0;
  f32::Affine2D Transform;
  // OpClip: the clip's bounds, in the op's own coordinates.
  image::Rectangle Clip;
  // OpColor: the colour.
  image::NRGBA Color;
  // OpSemanticLabel: the label text.
  std::string Label;
  // OpActionInput, OpSemanticClass, OpSemanticEnabled, OpCursor: the byte
  // after the code.
  uint8_t Byte = 0;

  // Where the op's origin lands.
  image::Point Offset() const { return Transform.Transform({0, 0}).Round(); }
};

// Every op of o in walk order (macros replayed where called, calls
// followed), with the transform tracked through pushes and pops.
std::vector<WalkedOp> Walk(const op::Ops& o);

// The ops of walk with the given code.
std::vector<WalkedOp> OfCode(const std::vector<WalkedOp>& walk, uint8_t code);

// A widget standing in for a child: it takes Size (clamped to its
// constraints), reports Baseline, remembers the constraints it was given and
// marks its origin in the list with a semantic label of its name.
struct Probe {
  Probe(std::string name, image::Point size, int baseline = 0)
      : Name(std::move(name)), Size(size), Baseline(baseline) {}

  std::string Name;
  image::Point Size;
  int Baseline = 0;
  // Filled by the last layout.
  Constraints Seen;
  int Calls = 0;

  Widget W();
};

// The offset of the (last) label op named name; fails the test when absent.
image::Point OffsetOf(const std::vector<WalkedOp>& walk, const std::string& name);
// Whether a label op named name was recorded.
bool Has(const std::vector<WalkedOp>& walk, const std::string& name);

// A window's worth of frame state: the list, the router, the clock.
class Frame {
 public:
  using Clock = std::chrono::steady_clock;

  // A context over the list (reset first) with constraints cs, at Now.
  layout::Context Context(Constraints cs);
  // Hands the list to the router, as the window does after the layout.
  void Submit() { Router.Frame(Ops); }
  // Queues a pointer event of kind k at (x, y), the primary button held
  // but on a release.
  void Pointer(io::pointer::Kind k, float x, float y);

  op::Ops Ops;
  io::input::Router Router;
  Clock::time_point Now = Clock::time_point(std::chrono::seconds(100));
  unit::Metric Metric{1, 1};
  io::system::Locale Locale;
};

}  // namespace toolkit::layout::testing
