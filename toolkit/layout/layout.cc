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
  const Constraints cs = gtx.Constraints;
  const auto [mainMin, mainMax] = MainConstraint(Axis, cs);
  const auto [crossMin, crossMax] = CrossConstraint(Axis, cs);
  int remaining = mainMax;
  if (n > 1 && Gap > 0) remaining = std::max(0, remaining - Gap * (n - 1));
  int size = 0;
  float totalWeight = 0;
  scratchList scratch(children.size());

  Context c = gtx;
  for (int i = 0; i < n; i++) {
    const FlexChild& child = children[i];
    if (child.flex) {
      totalWeight += child.weight;
      continue;
    }
    c.Constraints = AxisConstraints(Axis, 0, remaining, crossMin, crossMax);
    scratch[i] = record(c, child.widget);
    const int sz = Convert(Axis, scratch[i].dims.Size).X;
    size += sz;
    remaining = std::max(0, remaining - sz);
  }
  if (WeightSum != 0) totalWeight = WeightSum;
  const int flexTotal = remaining;
  float fraction = 0;
  for (int i = 0; i < n; i++) {
    const FlexChild& child = children[i];
    if (!child.flex) continue;
    int flexSize = 0;
    if (remaining > 0 && totalWeight > 0) {
      const float childSize = static_cast<float>(flexTotal) * child.weight / totalWeight;
      flexSize = static_cast<int>(fraction + childSize + 0.5f);
      fraction = childSize - static_cast<float>(flexSize);
      flexSize = std::min(flexSize, remaining);
    }
    c.Constraints = AxisConstraints(Axis, flexSize, flexSize, crossMin, crossMax);
    scratch[i] = record(c, child.widget);
    const int sz = Convert(Axis, scratch[i].dims.Size).X;
    size += sz;
    remaining = std::max(0, remaining - sz);
  }

  int maxCross = crossMin;
  int maxBaseline = 0;
  for (int i = 0; i < n; i++) {
    const Dimensions& d = scratch[i].dims;
    maxCross = std::max(maxCross, Convert(Axis, d.Size).Y);
    maxBaseline = std::max(maxBaseline, d.Size.Y - d.Baseline);
  }
  if (n > 1 && Gap > 0) size += Gap * (n - 1);
  const int space = size < mainMin ? mainMin - size : 0;
  int mainPos = 0;
  switch (Spacing) {
    case Spacing::SpaceStart:
      mainPos += space;
      break;
    case Spacing::SpaceSides:
      mainPos += space / 2;
      break;
    case Spacing::SpaceAround:
      if (n > 0) mainPos += space / (n * 2);
      break;
    case Spacing::SpaceEvenly:
      mainPos += space / (n + 1);
      break;
    default:
      break;
  }
  for (int i = 0; i < n; i++) {
    const Dimensions& d = scratch[i].dims;
    const image::Point sz = Convert(Axis, d.Size);
    int cross = 0;
    switch (Alignment) {
      case Alignment::End:
        cross = maxCross - sz.Y;
        break;
      case Alignment::Middle:
        cross = (maxCross - sz.Y) / 2;
        break;
      case Alignment::Baseline:
        if (Axis == Horizontal) cross = maxBaseline - (d.Size.Y - d.Baseline);
        break;
      default:
        break;
    }
    addAt(*gtx.Ops, Convert(Axis, {mainPos, cross}), scratch[i].call);
    mainPos += sz.X;
    if (i < n - 1) {
      // A negative gap is not counted in the size but still moves the
      // children closer.
      mainPos += Gap;
      switch (Spacing) {
        case Spacing::SpaceAround:
          mainPos += space / n;
          break;
        case Spacing::SpaceBetween:
          mainPos += space / (n - 1);
          break;
        case Spacing::SpaceEvenly:
          mainPos += space / (n + 1);
          break;
        default:
          break;
      }
    }
  }
  switch (Spacing) {
    case Spacing::SpaceEnd:
      mainPos += space;
      break;
    case Spacing::SpaceSides:
      mainPos += space / 2;
      break;
    case Spacing::SpaceAround:
      if (n > 0) mainPos += space / (n * 2);
      break;
    case Spacing::SpaceEvenly:
      mainPos += space / (n + 1);
      break;
    default:
      break;
  }
  const image::Point sz = cs.Constrain(Convert(Axis, {mainPos, maxCross}));
  return {sz, sz.Y - maxBaseline};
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

Dimensions Background::Layout(const Context& gtx, const Widget& background,
                              const Widget& w) const {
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
