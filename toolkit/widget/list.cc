#include "toolkit/widget/list.h"

#include <algorithm>

namespace toolkit::widget {

void Scrollbar::Update(const layout::Context& gtx, layout::Axis axis, float viewportStart,
                       float viewportEnd) {
  const float trackLen = static_cast<float>(layout::Convert(axis, gtx.Constraints.Max).X);
  delta_ = 0;
  if (!(trackLen > 0)) {
    // No track to place positions on: drop the input.
    while (track_.Update(gtx.Source)) {
    }
    while (drag_.Update(gtx.Metric, gtx.Source, gesture::Vertical)) {
    }
    while (indicator_.Update(gtx.Source)) {
    }
    dragging_ = false;
    return;
  }
  const float half = (viewportEnd - viewportStart) / 2;
  // Moves the viewport so that its centre is at p, never past either end.
  auto centreOn = [&](float p) {
    delta_ += p - half - viewportStart;
    if (viewportStart + delta_ < 0) {
      delta_ = -viewportStart;
    } else if (viewportEnd + delta_ > 1) {
      delta_ = 1 - viewportEnd;
    }
  };
  auto main = [axis](f32::Point p) { return layout::FConvert(axis, p).X; };

  while (auto e = track_.Update(gtx.Source)) {
    if (e->Kind != gesture::KindClick) continue;
    if (e->Modifiers != io::key::Modifiers{} || e->NumClicks > 1) continue;
    const float p = static_cast<float>(layout::Convert(axis, e->Position).X) / trackLen;
    // A click on the indicator itself does nothing.
    if (viewportStart <= p && p <= viewportEnd) continue;
    centreOn(p);
  }

  const gesture::Axis gaxis = axis == layout::Horizontal ? gesture::Horizontal : gesture::Vertical;
  while (auto e = drag_.Update(gtx.Metric, gtx.Source, gaxis)) {
    if (e->Kind == io::pointer::Release || e->Kind == io::pointer::Cancel) {
      dragging_ = false;
      continue;
    }
    if (e->Kind != io::pointer::Drag) continue;
    const float off = std::clamp(main(e->Position), 0.0f, std::max(0.0f, trackLen));
    float n = off / trackLen;
    if (!dragging_) {
      dragging_ = true;
      oldDragPos_ = n;
      // A drag started off the indicator first jumps there.
      if (n < viewportStart || n > viewportEnd) {
        centreOn(static_cast<float>(layout::Convert(axis, e->Position.Round()).X) / trackLen);
      }
      continue;
    }
    delta_ += n - oldDragPos_;
    // Past an end, the pointer must come back by the same distance before the
    // list moves back.
    if (viewportStart + delta_ < 0) {
      n -= viewportStart + delta_;
      delta_ = -viewportStart;
    } else if (viewportEnd + delta_ > 1) {
      n += (1 - viewportEnd) - delta_;
      delta_ = 1 - viewportEnd;
    }
    oldDragPos_ = n;
  }

  // Only keeps the indicator's hover state current.
  while (indicator_.Update(gtx.Source)) {
  }
}

}  // namespace toolkit::widget
