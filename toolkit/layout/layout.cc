#include "toolkit/layout/layout.h"

#include <algorithm>
#include <array>
#include <vector>

namespace toolkit::layout {

namespace {

// The record of one measured child of a Flex or a Stack.
struct scratchSpace {
  op::CallOp call;
  Dimensions dims;
};

// Per-child records: on the call's own frame for up to 32 children, a heap
// list beyond that, so any number of children fits.
class scratchList {
 public:
  explicit scratchList(size_t n) {
    if (n > fixed_.size()) heap_.resize(n);
  }
  scratchSpace& operator[](size_t i) { return heap_.empty() ? fixed_[i] : heap_[i]; }

 private:
  std::array<scratchSpace, 32> fixed_{};
  std::vector<scratchSpace> heap_;
};

// Records w under gtx and returns its recording and dimensions.
scratchSpace record(const Context& gtx, const Widget& w) {
  op::MacroOp m = op::Record(*gtx.Ops);
  Dimensions d = w(gtx);
  return {m.Stop(), d};
}

void addAt(op::Ops& o, image::Point off, const op::CallOp& call) {
  op::TransformStack t = op::Offset(off).Push(o);
  call.Add(o);
  t.Pop();
}

// ---- Flex steps ----

// The main-axis room left for a Flex's children and the size they took.
struct mainRoom {
  int remaining = 0;
  int size = 0;

  void take(int childSize) {
    size += childSize;
    remaining = std::max(0, remaining - childSize);
  }
};

// The main-axis room for n children: the maximum less the gaps between them.
int roomForChildren(int mainMax, int gap, int n) {
  if (n > 1 && gap > 0) return std::max(0, mainMax - gap * (n - 1));
  return mainMax;
}

// The weight the flexed children share: WeightSum, or their own total.
float flexWeight(const Flex& f, std::span<const FlexChild> children) {
  if (f.WeightSum != 0) return f.WeightSum;
  float total = 0;
  for (const FlexChild& child : children) {
    if (child.flex) total += child.weight;
  }
  return total;
}

// Records child under c with a main size in [mainMin, mainMax] and takes its
// main size from room.
void measureChild(const Flex& f, Context& c, const FlexChild& child, int mainMin, int mainMax,
                  int crossMin, int crossMax, scratchSpace& out, mainRoom& room) {
  c.Constraints = AxisConstraints(f.Axis, mainMin, mainMax, crossMin, crossMax);
  out = record(c, child.widget);
  room.take(Convert(f.Axis, out.dims.Size).X);
}

// Each rigid child may take any of the room left.
void measureRigid(const Flex& f, Context& c, std::span<const FlexChild> children, int crossMin,
                  int crossMax, scratchList& scratch, mainRoom& room) {
  for (size_t i = 0; i < children.size(); i++) {
    if (children[i].flex) continue;
    measureChild(f, c, children[i], 0, room.remaining, crossMin, crossMax, scratch[i], room);
  }
}

// Each flexed child gets an exact share of the room the rigid ones left, by
// weight; the rounding error is carried on to the next, so that the shares
// add up to the room.
void measureFlexed(const Flex& f, Context& c, std::span<const FlexChild> children, int crossMin,
                   int crossMax, float totalWeight, scratchList& scratch, mainRoom& room) {
  const int flexTotal = room.remaining;
  float fraction = 0;
  for (size_t i = 0; i < children.size(); i++) {
    const FlexChild& child = children[i];
    if (!child.flex) continue;
    int flexSize = 0;
    if (room.remaining > 0 && totalWeight > 0) {
      const float childSize = static_cast<float>(flexTotal) * child.weight / totalWeight;
      flexSize = static_cast<int>(fraction + childSize + 0.5f);
      fraction = childSize - static_cast<float>(flexSize);
      flexSize = std::min(flexSize, room.remaining);
    }
    measureChild(f, c, child, flexSize, flexSize, crossMin, crossMax, scratch[i], room);
  }
}

// The cross-axis extent of a Flex's line and its deepest descent below the
// baseline.
struct crossLine {
  int maxCross = 0;
  int maxBaseline = 0;
};

crossLine crossLineOf(Axis a, int crossMin, scratchList& scratch, int n) {
  crossLine line{crossMin, 0};
  for (int i = 0; i < n; i++) {
    const Dimensions& d = scratch[i].dims;
    line.maxCross = std::max(line.maxCross, Convert(a, d.Size).Y);
    line.maxBaseline = std::max(line.maxBaseline, d.Size.Y - d.Baseline);
  }
  return line;
}

// The free space at one end of a row of n children: before the first when
// own is SpaceStart, after the last when it is SpaceEnd.
int spaceAtEnd(Spacing s, Spacing own, int space, int n) {
  if (s == own) return space;
  switch (s) {
    case Spacing::SpaceSides:
      return space / 2;
    case Spacing::SpaceAround:
      return n > 0 ? space / (n * 2) : 0;
    case Spacing::SpaceEvenly:
      return space / (n + 1);
    default:
      return 0;
  }
}

// The free space between two of n children (n > 1).
int spaceBetween(Spacing s, int space, int n) {
  switch (s) {
    case Spacing::SpaceAround:
      return space / n;
    case Spacing::SpaceBetween:
      return space / (n - 1);
    case Spacing::SpaceEvenly:
      return space / (n + 1);
    default:
      return 0;
  }
}

// The cross offset of a child of dimensions d and (main, cross) size sz.
int crossOffset(const Flex& f, const crossLine& line, const Dimensions& d, image::Point sz) {
  switch (f.Alignment) {
    case Alignment::End:
      return line.maxCross - sz.Y;
    case Alignment::Middle:
      return (line.maxCross - sz.Y) / 2;
    case Alignment::Baseline:
      return f.Axis == Horizontal ? line.maxBaseline - (d.Size.Y - d.Baseline) : 0;
    default:
      return 0;
  }
}

// Replays the measured children in order along the main axis, with space
// free main-axis pixels spread as f.Spacing says; returns the main size.
int placeChildren(const Flex& f, op::Ops& o, scratchList& scratch, int n, const crossLine& line,
                  int space) {
  int mainPos = spaceAtEnd(f.Spacing, Spacing::SpaceStart, space, n);
  for (int i = 0; i < n; i++) {
    const Dimensions& d = scratch[i].dims;
    const image::Point sz = Convert(f.Axis, d.Size);
    addAt(o, Convert(f.Axis, {mainPos, crossOffset(f, line, d, sz)}), scratch[i].call);
    mainPos += sz.X;
    if (i < n - 1) {
      // A negative gap is not counted in the size but still moves the
      // children closer.
      mainPos += f.Gap + spaceBetween(f.Spacing, space, n);
    }
  }
  return mainPos + spaceAtEnd(f.Spacing, Spacing::SpaceEnd, space, n);
}

}  // namespace

image::Point Constraints::Constrain(image::Point size) const {
  auto clamp = [](int lo, int v, int hi) { return std::min(hi, std::max(lo, v)); };
  return {clamp(Min.X, size.X, Max.X), clamp(Min.Y, size.Y, Max.Y)};
}

Constraints Exact(image::Point size) { return {size, size}; }

image::Point PositionIn(Direction d, image::Point widget, image::Point bounds) {
  image::Point p;
  switch (d) {
    case Direction::N:
    case Direction::S:
    case Direction::Center:
      p.X = (bounds.X - widget.X) / 2;
      break;
    case Direction::NE:
    case Direction::E:
    case Direction::SE:
      p.X = bounds.X - widget.X;
      break;
    default:
      break;
  }
  switch (d) {
    case Direction::E:
    case Direction::W:
    case Direction::Center:
      p.Y = (bounds.Y - widget.Y) / 2;
      break;
    case Direction::SE:
    case Direction::S:
    case Direction::SW:
      p.Y = bounds.Y - widget.Y;
      break;
    default:
      break;
  }
  return p;
}

Dimensions Layout(Direction d, const Context& gtx, const Widget& w) {
  Context c = gtx;
  switch (d) {
    case Direction::N:
    case Direction::S:
      c.Constraints.Min.Y = 0;
      break;
    case Direction::E:
    case Direction::W:
      c.Constraints.Min.X = 0;
      break;
    default:
      c.Constraints.Min = {};
      break;
  }
  scratchSpace s = record(c, w);
  const image::Point min = gtx.Constraints.Min;
  const image::Point size{std::max(s.dims.Size.X, min.X), std::max(s.dims.Size.Y, min.Y)};
  const image::Point p = PositionIn(d, s.dims.Size, size);
  addAt(*gtx.Ops, p, s.call);
  return {size, s.dims.Baseline + size.Y - s.dims.Size.Y - p.Y};
}

FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

Dimensions Flex::Layout(const Context& gtx, std::span<const FlexChild> children) const {
  const int n = static_cast<int>(children.size());
  const auto [mainMin, mainMax] = MainConstraint(Axis, gtx.Constraints);
  const auto [crossMin, crossMax] = CrossConstraint(Axis, gtx.Constraints);
  scratchList scratch(children.size());

  // Rigid children first, each with the room the ones before it left; the
  // flexed ones then share what remains.
  mainRoom room{roomForChildren(mainMax, Gap, n)};
  Context c = gtx;
  measureRigid(*this, c, children, crossMin, crossMax, scratch, room);
  measureFlexed(*this, c, children, crossMin, crossMax, flexWeight(*this, children), scratch, room);

  const crossLine line = crossLineOf(Axis, crossMin, scratch, n);
  const int size = room.size + (n > 1 && Gap > 0 ? Gap * (n - 1) : 0);
  const int space = size < mainMin ? mainMin - size : 0;
  const int mainEnd = placeChildren(*this, *gtx.Ops, scratch, n, line, space);
  const image::Point sz = gtx.Constraints.Constrain(Convert(Axis, {mainEnd, line.maxCross}));
  return {sz, sz.Y - line.maxBaseline};
}

Inset UniformInset(unit::Dp v) { return {v, v, v, v}; }

Dimensions Inset::Layout(const Context& gtx, const Widget& w) const {
  int top = gtx.Dp(Top), right = gtx.Dp(Right), bottom = gtx.Dp(Bottom), left = gtx.Dp(Left);
  Context c = gtx;
  Constraints& mcs = c.Constraints;
  mcs.Max.X -= left + right;
  if (mcs.Max.X < 0) {
    left = right = 0;
    mcs.Max.X = 0;
  }
  mcs.Min.X = std::min(mcs.Min.X, mcs.Max.X);
  mcs.Max.Y -= top + bottom;
  if (mcs.Max.Y < 0) {
    top = bottom = 0;
    mcs.Max.Y = 0;
  }
  mcs.Min.Y = std::min(mcs.Min.Y, mcs.Max.Y);
  op::TransformStack t = op::Offset({left, top}).Push(*gtx.Ops);
  Dimensions d = w(c);
  t.Pop();
  return {d.Size.Add({left + right, top + bottom}), d.Baseline + bottom};
}

Dimensions Spacer::Layout(const Context& gtx) const {
  return {gtx.Constraints.Constrain({gtx.Dp(Width), gtx.Dp(Height)}), 0};
}

StackChild Stacked(Widget w) { return {false, std::move(w)}; }
StackChild Expanded(Widget w) { return {true, std::move(w)}; }

Dimensions Stack::Layout(const Context& gtx, std::span<const StackChild> children) const {
  const size_t n = children.size();
  scratchList scratch(n);
  int maxW = 0, maxH = 0;
  Context c = gtx;
  c.Constraints.Min = {};
  for (size_t i = 0; i < n; i++) {
    if (children[i].expanded) continue;
    scratch[i] = record(c, children[i].widget);
    maxW = std::max(maxW, scratch[i].dims.Size.X);
    maxH = std::max(maxH, scratch[i].dims.Size.Y);
  }
  for (size_t i = 0; i < n; i++) {
    if (!children[i].expanded) continue;
    c.Constraints.Min = {maxW, maxH};
    scratch[i] = record(c, children[i].widget);
    maxW = std::max(maxW, scratch[i].dims.Size.X);
    maxH = std::max(maxH, scratch[i].dims.Size.Y);
  }
  const image::Point size = gtx.Constraints.Constrain({maxW, maxH});
  int baseline = 0;
  for (size_t i = 0; i < n; i++) {
    const Dimensions& d = scratch[i].dims;
    const image::Point p = PositionIn(Alignment, d.Size, size);
    addAt(*gtx.Ops, p, scratch[i].call);
    if (baseline == 0 && d.Baseline != 0) baseline = d.Baseline + size.Y - d.Size.Y - p.Y;
  }
  return {size, baseline};
}

Dimensions Background::Layout(const Context& gtx, const Widget& background, const Widget& w) const {
  scratchSpace wr = record(gtx, w);
  Context c = gtx;
  c.Constraints.Min = gtx.Constraints.Constrain(wr.dims.Size);
  const Dimensions bg = background(c);
  int baseline = wr.dims.Baseline;
  if (bg.Size != wr.dims.Size) {
    const image::Point off{(bg.Size.X - wr.dims.Size.X) / 2, (bg.Size.Y - wr.dims.Size.Y) / 2};
    addAt(*gtx.Ops, off, wr.call);
    baseline += off.Y;
  } else {
    wr.call.Add(*gtx.Ops);
  }
  return {bg.Size, baseline};
}

}  // namespace toolkit::layout
