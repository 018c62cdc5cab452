/*
 * Keeps one Clickable per window action, keyed by the action's bit index and made on first
 * request. Update polls each one and ORs the clicked actions together, swapping maximise and
 * unmaximise to match Maximized; LayoutMove marks a widget's area as the window-move handle.
 */
#include "toolkit/widget/decorations.h"

#include <bit>

#include "base/error.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::widget {

namespace system = io::system;

namespace {

// 1 << index, and 0 for an index past the 64 bits (a shift that far is
// undefined in C++).
system::Action actionBit(int index) {
  if (index < 0 || index >= 64) return system::Action{};
  return system::Action(uint64_t(1) << index);
}

}  // namespace

layout::Dimensions Decorations::LayoutMove(const layout::Context& gtx, const layout::Widget& w) {
  const layout::Dimensions dims = w(gtx);
  // The clip limits the move input to w's size and is popped so later ops are not clipped.
  op::clip::Stack c = op::clip::Rect(image::Point{}, dims.Size).Push(*gtx.Ops);
  system::ActionInputOp{system::ActionMove}.Add(*gtx.Ops);
  c.Pop();
  return dims;
}

widget::Clickable& Decorations::Clickable(system::Action action) {
  const uint64_t bits = uint64_t(action);
  if (std::popcount(bits) != 1) base::Fatal("not a single action");
  // For example, an action of 1 << 3 has one bit set and maps to entry 3.
  return clicks_[std::countr_zero(bits)];
}

system::Action Decorations::Update(const layout::Context& gtx) {
  system::Action actions{};
  for (auto& [index, click] : clicks_) {
    if (!click.Clicked(gtx)) continue;
    system::Action a = actionBit(index);
    if (a == system::ActionMaximize && Maximized) {
      a = system::ActionUnmaximize;
    } else if (a == system::ActionUnmaximize && !Maximized) {
      a = system::ActionMaximize;
    }
    actions = actions | a;
  }
  return actions;
}

}  // namespace toolkit::widget
