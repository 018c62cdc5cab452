/*
 * Turns pointer events into three gestures that widgets keep as state across frames. Click reports
 * press, click and cancel, with a click count. Drag follows one pointer from press to release and
 * grabs it once it moves past the touch slop. Scroll sums wheel and touch-drag distance along an
 * axis, and after a touch release continues with a fling. Each Add registers the gesture's own
 * address as an event target. Each Update drains the events queued for that same target, and Drag
 * and Scroll request a pointer grab through the input source once movement exceeds the slop.
 */
#include "toolkit/gesture/gesture.h"

#include <cmath>

#include "base/error.h"
#include "toolkit/io/event/op.h"

namespace toolkit::gesture {

namespace pointer = io::pointer;
using namespace std::chrono_literals;

namespace {

// How far a touch must move before a drag or scroll takes the pointer.
constexpr unit::Dp kTouchSlop{3};
// Presses closer together than this continue a click series.
constexpr auto kDoubleClickDuration = 200ms;

// Both adds the coordinates, so a drag from (0,0) to (3,4) counts as 7. Any other axis value gives
// 0.
float axisValue(Axis a, f32::Point p) {
  if (a == Horizontal) return p.X;
  if (a == Vertical) return p.Y;
  if (a == Both) return p.X + p.Y;
  return 0;
}

// std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(float v) { return int(std::round(v)); }

}  // namespace

std::string String(ClickKind k) {
  if (k == KindPress) return "KindPress";
  if (k == KindClick) return "KindClick";
  if (k == KindCancel) return "KindCancel";
  base::Fatal("invalid ClickKind");
}

// The address registered here is the Target that each Update's filter matches.
void Click::Add(op::Ops& ops) const { io::event::Op(ops, this); }
void Drag::Add(op::Ops& ops) const { io::event::Op(ops, this); }
void Scroll::Add(op::Ops& ops) const { io::event::Op(ops, this); }

std::optional<ClickEvent> Click::Update(const io::input::Source& q) {
  const pointer::Filter filter{.Target = this,
                               .Kinds = pointer::Press | pointer::Release | pointer::Enter |
                                        pointer::Leave | pointer::Cancel};
  for (;;) {
    // Events are consumed until one produces a result or the queue runs dry. Events other than
    // pointer events are skipped.
    auto ev = q.Event(filter);
    if (!ev) return std::nullopt;
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (!e) continue;
    if (e->Kind == pointer::Cancel) {
      bool wasPressed = pressed_;
      pressed_ = hovered_ = entered_ = false;
      // A cancel while nothing is pressed only clears the hover state and reports nothing.
      if (wasPressed) return ClickEvent{KindCancel, {}, pointer::Mouse, {}, 0};
    } else if (e->Kind == pointer::Press) {
      if (pressed_) continue;
      // While a press is held, further presses are ignored. A mouse press counts only with the
      // primary button alone, so primary plus secondary is ignored.
      if (e->Source == pointer::Mouse && e->Buttons != pointer::ButtonPrimary) continue;
      pid_ = e->PointerID;
      pressed_ = true;
      // clickedAt_ holds the previous press time. Presses 150ms apart make clicks_ 2, and a third
      // 150ms later makes 3. A gap of 200ms or more restarts the count at 1.
      if (e->Time - clickedAt_ < kDoubleClickDuration) {
        clicks_++;
      } else {
        clicks_ = 1;
      }
      clickedAt_ = e->Time;
      return ClickEvent{KindPress, e->Position.Round(), e->Source, e->Modifiers, clicks_};
    } else if (e->Kind == pointer::Release) {
      // Releases by other pointers, or with nothing pressed, are ignored.
      if (!pressed_ || e->PointerID != pid_) continue;
      pressed_ = false;
      // Released after the pointer left the area.
      if (entered_ && !hovered_) return ClickEvent{KindCancel, {}, pointer::Mouse, {}, 0};
      return ClickEvent{KindClick, e->Position.Round(), e->Source, e->Modifiers, clicks_};
    } else if (e->Kind == pointer::Enter) {
      // While pressed, only the pressing pointer updates hover. Otherwise the latest pointer to
      // enter or leave becomes the tracked one.
      if (!pressed_) pid_ = e->PointerID;
      if (pid_ == e->PointerID) hovered_ = entered_ = true;
    } else if (e->Kind == pointer::Leave) {
      if (!pressed_) pid_ = e->PointerID;
      if (pid_ == e->PointerID) hovered_ = false;
    }
  }
}

std::optional<pointer::Event> Drag::Update(const unit::Metric& m, const io::input::Source& q,
                                           Axis axis) {
  const pointer::Filter filter{
      .Target = this, .Kinds = pointer::Press | pointer::Release | pointer::Drag | pointer::Cancel};
  for (;;) {
    auto ev = q.Event(filter);
    if (!ev) return std::nullopt;
    const auto* pe = std::get_if<pointer::Event>(&*ev);
    if (!pe) continue;
    pointer::Event e = *pe;
    // Any release or cancel clears pressed_, but only the dragging pointer's release or cancel
    // ends the drag and is returned.
    if (e.Kind == pointer::Cancel || e.Kind == pointer::Release) {
      pressed_ = false;
      if (dragging_ && e.PointerID == pid_) {
        dragging_ = false;
        return e;
      }
    } else if (e.Kind == pointer::Press) {
      // Touch presses count with any buttons, while other presses need the primary button alone.
      if (e.Buttons != pointer::ButtonPrimary && e.Source != pointer::Touch) continue;
      pressed_ = true;
      // A second press during a drag is swallowed, keeping the first pointer and start point.
      if (dragging_) continue;
      dragging_ = true;
      pid_ = e.PointerID;
      start_ = e.Position;
      return e;
    } else if (e.Kind == pointer::Drag) {
      if (!dragging_ || e.PointerID != pid_) continue;
      // Pinning one coordinate to the start makes both the returned position and the slop distance
      // follow the chosen axis alone.
      if (axis == Horizontal) {
        e.Position.Y = start_.Y;
      } else if (axis == Vertical) {
        e.Position.X = start_.X;
      }
      f32::Point d = e.Position.Sub(start_);
      float slop = float(m.Dp(kTouchSlop));
      // The distance is compared squared. With a 3-pixel slop, a move of (2,2) gives 8, under 9,
      // and grabs nothing, while (3,1) gives 10 and grabs. Events are returned either way.
      if (e.Priority != pointer::Grabbed && d.X * d.X + d.Y * d.Y > slop * slop) {
        q.Execute(pointer::GrabCmd{this, e.PointerID});
      }
      return e;
    }
  }
}

int Scroll::Update(const unit::Metric& m, const io::input::Source& q, Time t, Axis axis,
                   pointer::ScrollRange scrollx, pointer::ScrollRange scrolly) {
  const pointer::Filter filter{
      this, pointer::Press | pointer::Release | pointer::Drag | pointer::Scroll | pointer::Cancel,
      scrollx, scrolly};
  // The slop is converted to pixels once per call, and total counts pixels of scroll.
  const int slop = m.Dp(kTouchSlop);
  int total = 0;
  for (;;) {
    auto ev = q.Event(filter);
    if (!ev) break;
    const auto* e = std::get_if<pointer::Event>(&*ev);
    if (!e) continue;
    if (e->Kind == pointer::Cancel) {
      dragging_ = false;
    } else if (e->Kind == pointer::Press) {
      // Only touch presses start a drag. A new press stops any running fling and clears the
      // estimator, so the next fling's velocity comes from this touch alone.
      if (dragging_ || e->Source != pointer::Touch) continue;
      Stop();
      estimator_ = {};
      float v = axisValue(axis, e->Position);
      // last_ is the rounded position from which the next counted distance is measured.
      last_ = roundHalfAway(v);
      estimator_.Sample(e->Time, v);
      dragging_ = true;
      pid_ = e->PointerID;
    } else if (e->Kind == pointer::Release) {
      // Only the release that ends a touch drag may fling: the estimator
      // still holds the samples of the last drag, which a later mouse release
      // with the same pointer id must not fling again.
      if (!dragging_ || e->PointerID != pid_) continue;
      internal::fling::Estimate est = estimator_.Estimate();
      // A fling starts only when the estimated travel exceeds the slop, so a tap does not fling.
      if (std::fabs(est.Distance) > float(slop)) flinger_.Start(m, t, est.Velocity);
      dragging_ = false;
    } else if (e->Kind == pointer::Drag) {
      if (!dragging_ || e->PointerID != pid_) continue;
      float v = axisValue(axis, e->Position);
      estimator_.Sample(e->Time, v);
      int rv = roundHalfAway(v);
      // Moves before the grab only decide whether to grab. They add nothing to total and leave
      // last_ at the press position.
      if (e->Priority == pointer::Grabbed) {
        // Content moves opposite to the finger: a drag from 100 to 90 adds 10.
        total += last_ - rv;
        last_ = rv;
      } else if (std::abs(last_ - rv) >= slop) {
        // Counted from the next grabbed event on, from the press position.
        q.Execute(pointer::GrabCmd{this, e->PointerID});
      }
    } else if (e->Kind == pointer::Scroll) {
      if (axis == Horizontal) {
        scroll_ += e->Scroll.X;
      } else if (axis == Vertical) {
        scroll_ += e->Scroll.Y;
      } else if (axis == Both) {
        scroll_ += e->Scroll.X + e->Scroll.Y;
      }
      // Whole units are passed on and the fraction is carried over. Inputs of 0.7 then 0.6 give 0,
      // then 1, leaving 0.3.
      float n = std::trunc(scroll_);
      scroll_ -= n;
      total += int(n);
    }
  }
  // The fling adds its distance once per call, for time t, after all queued events.
  total += flinger_.Tick(t);
  // An active fling asks for another frame, so Update runs again and the fling keeps moving.
  if (flinger_.Active()) q.Execute(op::InvalidateCmd{});
  return total;
}

ScrollState Scroll::State() const {
  // A running fling outranks dragging in the reported state.
  if (flinger_.Active()) return ScrollState::StateFlinging;
  if (dragging_) return ScrollState::StateDragging;
  return ScrollState::StateIdle;
}

}  // namespace toolkit::gesture
