/*
 * Turns pointer gestures, Click requests and Return or Space releases into clicks, and keeps the
 * press history that ripples use. Layout first drains every pending event through update. It then
 * records the child, clips to the child's size, registers the gesture and the tag as handler, and
 * replays the child. Clicks must be taken before Layout, because it throws away whatever it
 * drains.
 */
#include "toolkit/widget/clickable.h"

#include "base/error.h"
#include "toolkit/io/event/op.h"
#include "toolkit/io/semantic/semantic.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::widget {

namespace key = io::key;

bool Clickable::Clicked(const layout::Context& gtx) { return update(this, gtx).has_value(); }

std::optional<ClickInfo> Clickable::Update(const layout::Context& gtx) { return update(this, gtx); }

layout::Dimensions Clickable::Layout(const layout::Context& gtx, const layout::Widget& w) {
  return layout(this, gtx, w);
}

std::optional<ClickInfo> Clickable::update(io::event::Tag tag, const layout::Context& gtx) {
  const auto now = gtx.Now;
  using namespace std::chrono_literals;
  // Pruning stops at the first press still held or ended less than 1 s ago,
  // so the ripples keep their order.
  size_t drop = 0;
  while (drop < history_.size()) {
    const Press& p = history_[drop];
    if (p.End == std::chrono::steady_clock::time_point{} || now - p.End < 1s) break;
    drop++;
  }
  if (drop > 0) history_.erase(history_.begin(), history_.begin() + drop);

  // Requested clicks come before gestures and are reported together with no modifiers; two Click
  // calls give NumClicks 2.
  if (requestClicks_ > 0) {
    const int n = requestClicks_;
    requestClicks_ = 0;
    return ClickInfo{{}, n};
  }
  while (auto e = click_.Update(gtx.Source)) {
    if (e->Kind == gesture::KindPress) {
      history_.push_back({e->Position, now, {}, false});
    } else if (e->Kind == gesture::KindClick) {
      // Returns at once and leaves any later events for the next call.
      if (!history_.empty()) history_.back().End = now;
      return ClickInfo{e->Modifiers, static_cast<int>(e->NumClicks)};
    } else if (e->Kind == gesture::KindCancel) {
      // A cancel flags every press, including ended ones, and ends the open ones now.
      for (Press& p : history_) {
        p.Cancelled = true;
        if (p.End == std::chrono::steady_clock::time_point{}) p.End = now;
      }
    }
  }
  const key::Filter ret{.Focus = tag, .Name = key::Name(key::NameReturn)};
  const key::Filter space{.Focus = tag, .Name = key::Name(key::NameSpace)};
  while (auto ev = gtx.Event(key::FocusFilter{tag}, ret, space)) {
    if (const auto* f = std::get_if<key::FocusEvent>(&*ev)) {
      // A key held while focus arrives was not pressed on this area.
      if (f->Focus) pressedKey_.clear();
      continue;
    }
    const auto* k = std::get_if<key::Event>(&*ev);
    if (k == nullptr || !gtx.Enabled() || !gtx.Focused(tag)) continue;
    if (k->Name != key::NameReturn && k->Name != key::NameSpace) continue;
    if (k->State == key::Press) {
      pressedKey_ = k->Name;
    } else if (k->State == key::Release && k->Name == pressedKey_) {
      pressedKey_.clear();
      return ClickInfo{k->Modifiers, 1};
    }
  }
  return std::nullopt;
}

layout::Dimensions Clickable::layout(io::event::Tag tag, const layout::Context& gtx,
                                     const layout::Widget& w) {
  // Drops clicks nobody took, so they do not fire in the next frame.
  while (update(tag, gtx)) {
  }
  op::Ops& o = *gtx.Ops;
  // The child is recorded first because the clip needs its size; call.Add replays it inside the
  // clip after the handlers.
  op::MacroOp m = op::Record(o);
  const layout::Dimensions dims = w(gtx);
  const op::CallOp call = m.Stop();
  op::clip::Stack c = op::clip::Rect(image::Point{}, dims.Size).Push(o);
  io::semantic::EnabledOp{gtx.Enabled()}.Add(o);
  click_.Add(o);
  if (tag.IsNil()) base::Fatal("Tag must be non-nil");
  io::event::Op(o, tag);
  call.Add(o);
  c.Pop();
  return dims;
}

}  // namespace toolkit::widget
