// A scrollable list with a scroll bar: the input state of a bar (clicks on
// its track, drags, hover over its indicator) joined with the layout's
// scrolling list. Positions on the bar are fractions of the content length:
// 0 is the start, 1 the end.
#pragma once

#include "toolkit/gesture/gesture.h"
#include "toolkit/layout/layout.h"
#include "toolkit/layout/list.h"
#include "toolkit/op/op.h"

namespace toolkit::widget {

// The input state of a scroll bar. Its gestures' addresses are their handler
// tags: it must not move while in use.
class Scrollbar {
 public:
  // Processes the bar's input for this frame; viewportStart and viewportEnd
  // are the visible fractions of the content. The context's Max along axis is
  // the track's length.
  void Update(const layout::Context& gtx, layout::Axis axis, float viewportStart,
              float viewportEnd);
  // The scroll asked for in this frame, as a fraction of the content.
  float ScrollDistance() const { return delta_; }
  bool IndicatorHovered() const { return indicator_.Hovered(); }
  bool TrackHovered() const { return track_.Hovered(); }
  bool Dragging() const { return dragging_; }

  // Register the gestures for the current clip area.
  void AddTrack(op::Ops& o) const { track_.Add(o); }
  void AddIndicator(op::Ops& o) const { indicator_.Add(o); }
  void AddDrag(op::Ops& o) const { drag_.Add(o); }

 private:
  gesture::Click track_;
  // For hover only.
  gesture::Click indicator_;
  gesture::Drag drag_;
  float delta_ = 0;
  bool dragging_ = false;
  // The last drag position, as a fraction of the track.
  float oldDragPos_ = 0;
};

// A list with its scroll bar. The two parts are bases so that the list's
// settings and position (Axis, Position, ScrollBy, ...) read as its own.
struct List : Scrollbar, layout::List {};

}  // namespace toolkit::widget
