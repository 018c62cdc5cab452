// The immediate-mode layout model: the per-frame Context, constraints and
// dimensions, and the layouts Flex, Inset, Direction, Spacer, Stack and
// Background (the scrolling List is in list.h).
//
// A widget is a function from a Context to the Dimensions it took; it records
// its drawing and input operations into the context's operation list where it
// stands. A container measures a child by recording it into a macro, reads
// its dimensions, then replays the recording under a pushed offset. Nothing
// is kept between frames except the state callers own. UI task only.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/io/input/router.h"
#include "toolkit/io/system/system.h"
#include "toolkit/op/op.h"
#include "toolkit/unit/unit.h"

namespace toolkit::layout {

// The size range a widget may take, in pixels.
struct Constraints {
  image::Point Min;
  image::Point Max;

  // Each coordinate clamped to [Min, Max]; where Min exceeds Max, Max wins.
  image::Point Constrain(image::Point size) const;
  friend bool operator==(const Constraints&, const Constraints&) = default;
};

// Min and Max both size.
Constraints Exact(image::Point size);

// The size a widget took and its baseline, measured in pixels up from the
// bottom edge of Size (0: none).
struct Dimensions {
  image::Point Size;
  int Baseline = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// The frame's layout context, passed by value: every widget may change its
// copy's constraints for a child. All copies share one operation list and one
// input source, which must outlive the frame's layout.
struct Context {
  layout::Constraints Constraints;
  unit::Metric Metric;
  std::chrono::steady_clock::time_point Now{};
  io::system::Locale Locale;
  // Carried and copied with the context; nothing in the toolkit reads it.
  std::map<std::string, std::any> Values;
  io::input::Source Source;
  op::Ops* Ops = nullptr;

  int Dp(unit::Dp v) const { return Metric.Dp(v); }
  int Sp(unit::Sp v) const { return Metric.Sp(v); }

  // The input source's operations.
  template <class... F>
  std::optional<io::input::Event> Event(const F&... filters) const {
    return Source.Event(filters...);
  }
  void Execute(const io::input::Command& cmd) const { Source.Execute(cmd); }
  bool Focused(io::event::Tag tag) const { return Source.Focused(tag); }
  bool Enabled() const { return Source.Enabled(); }
  // A copy whose source is disabled: it yields no events and drops commands.
  Context Disabled() const {
    Context c = *this;
    c.Source = Source.Disabled();
    return c;
  }
  // Empties the operation list.
  void Reset() const { Ops->Reset(); }
};

using Widget = std::function<Dimensions(Context)>;

// The main axis of a layout.
enum class Axis : uint8_t { Horizontal = 0, Vertical = 1 };
inline constexpr Axis Horizontal = Axis::Horizontal;
inline constexpr Axis Vertical = Axis::Vertical;

// (x, y) to (main, cross) and back: its own inverse.
constexpr image::Point Convert(Axis a, image::Point p) {
  return a == Horizontal ? p : image::Point{p.Y, p.X};
}
constexpr f32::Point FConvert(Axis a, f32::Point p) {
  return a == Horizontal ? p : f32::Point{p.Y, p.X};
}
// The constraints with the given main and cross ranges.
constexpr layout::Constraints AxisConstraints(Axis a, int mainMin, int mainMax, int crossMin,
                                              int crossMax) {
  return {Convert(a, {mainMin, crossMin}), Convert(a, {mainMax, crossMax})};
}
// The (min, max) of cs along the main and the cross axis.
constexpr std::pair<int, int> MainConstraint(Axis a, const layout::Constraints& cs) {
  return a == Horizontal ? std::pair{cs.Min.X, cs.Max.X} : std::pair{cs.Min.Y, cs.Max.Y};
}
constexpr std::pair<int, int> CrossConstraint(Axis a, const layout::Constraints& cs) {
  return a == Horizontal ? std::pair{cs.Min.Y, cs.Max.Y} : std::pair{cs.Min.X, cs.Max.X};
}

// The cross-axis alignment of Flex children and List elements.
enum class Alignment : uint8_t { Start = 0, End = 1, Middle = 2, Baseline = 3 };

// A compass direction inside a bounding box.
enum class Direction : uint8_t { NW = 0, N, NE, E, SE, S, SW, W, Center };

// The offset of a widget of size widget inside bounds (integer division
// truncating toward zero).
image::Point PositionIn(Direction d, image::Point widget, image::Point bounds);

// Lays w out at the place d names within the incoming minimum size.
Dimensions Layout(Direction d, const Context& gtx, const Widget& w);

// How a Flex distributes free main-axis space.
enum class Spacing : uint8_t {
  SpaceEnd = 0,
  SpaceStart = 1,
  SpaceSides = 2,
  SpaceAround = 3,
  SpaceBetween = 4,
  SpaceEvenly = 5,
};

// A child of a Flex: rigid (laid out first, with what room is left) or
// flexed (shares the room left after the rigid ones by weight).
struct FlexChild {
  bool flex = false;
  float weight = 0;
  Widget widget;
};
FlexChild Rigid(Widget w);
FlexChild Flexed(float weight, Widget w);

// Lays children out in a row or column. Any number of children.
struct Flex {
  layout::Axis Axis = Horizontal;
  layout::Spacing Spacing = Spacing::SpaceEnd;
  layout::Alignment Alignment = Alignment::Start;
  // 0 means the sum of the flexed children's weights.
  float WeightSum = 0;
  // Pixels between neighbouring children.
  int Gap = 0;

  Dimensions Layout(const Context& gtx, std::span<const FlexChild> children) const;
  Dimensions Layout(const Context& gtx, std::initializer_list<FlexChild> children) const {
    return Layout(gtx, std::span<const FlexChild>(children.begin(), children.size()));
  }
};

// Space around a widget.
struct Inset {
  unit::Dp Top, Bottom, Left, Right;
  Dimensions Layout(const Context& gtx, const Widget& w) const;
};
Inset UniformInset(unit::Dp v);

// Empty space of a fixed size.
struct Spacer {
  unit::Dp Width, Height;
  Dimensions Layout(const Context& gtx) const;
  // Layout bound to a copy of this spacer, as a widget.
  Widget W() const {
    return [s = *this](Context gtx) { return s.Layout(gtx); };
  }
};

// A child of a Stack: stacked children are laid out first, expanded ones
// then at least as large as them.
struct StackChild {
  bool expanded = false;
  Widget widget;
};
StackChild Stacked(Widget w);
StackChild Expanded(Widget w);

// Lays children over each other, in order, aligned by Alignment.
struct Stack {
  Direction Alignment = Direction::NW;
  Dimensions Layout(const Context& gtx, std::span<const StackChild> children) const;
  Dimensions Layout(const Context& gtx, std::initializer_list<StackChild> children) const {
    return Layout(gtx, std::span<const StackChild>(children.begin(), children.size()));
  }
};

// Paints background under w: background is laid out at least as large as w,
// w is centred over it.
struct Background {
  Dimensions Layout(const Context& gtx, const Widget& background, const Widget& w) const;
};

// An integer point as a float point.
inline f32::Point FPt(image::Point p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }

}  // namespace toolkit::layout
