// The virtualised scrolling list: each frame it lays out only the visible
// elements plus one beyond each edge of the viewport, keeps its scroll
// position between frames, scrolls with the scroll gesture (wheel, touch
// drag, fling) and can be anchored at its end.
#pragma once

#include <functional>
#include <vector>

#include "toolkit/gesture/gesture.h"
#include "toolkit/layout/layout.h"

namespace toolkit::layout {

// The scroll position, kept between frames; the caller may read or change it.
struct Position {
  // The view is not at the end of the list.
  bool BeforeEnd = false;
  // The first element shown, wholly or partly.
  int First = 0;
  // Pixels of element First scrolled out before the start of the viewport.
  int Offset = 0;
  // The viewport's main size less the extent of the shown elements from the
  // viewport's start; negative when the last shown element reaches past the
  // end.
  int OffsetLast = 0;
  // Elements shown, from First.
  int Count = 0;
  // Estimated main-axis length of all elements with their gaps.
  int Length = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Lays out element i of a list.
using ListElement = std::function<Dimensions(Context, int)>;

// The caller keeps a List between frames. Its address is the scroll
// gesture's handler tag: it must not move while in use.
struct List {
  layout::Axis Axis = Vertical;
  // Anchored at the end: while not scrolled away from it, the list shows its
  // last elements, end-aligned.
  bool ScrollToEnd = false;
  // Cross-axis alignment of the elements (Baseline acts as Start).
  layout::Alignment Alignment = Alignment::Start;
  // Scroll input on either axis scrolls the list.
  bool ScrollAnyAxis = false;
  // Pixels between neighbouring elements.
  int Gap = 0;

  layout::Position Position;

  Dimensions Layout(const Context& gtx, int len, const ListElement& w);
  // Scrolls by num elements (fractions by the estimated element size). A list
  // laid out with no elements does not move.
  void ScrollBy(float num);
  // Scrolls so that element n is the first shown.
  void ScrollTo(int n);
  // Whether a scroll drag is in progress.
  bool Dragging() const;

 private:
  enum class iterationDir : uint8_t { none, forward, backward };
  struct scrollChild {
    image::Point size;
    op::CallOp call;
  };

  void init(const Context& gtx, int len);
  void update(const Context& gtx);
  void next();
  iterationDir nextDir();
  void end(Dimensions dims, op::CallOp call);
  Dimensions layout(op::Ops& ops, op::MacroOp macro);
  bool more() const { return dir_ != iterationDir::none; }
  int index() const;
  bool scrollToEnd() const { return ScrollToEnd && !Position.BeforeEnd; }

  Constraints cs_;
  gesture::Scroll scroll_;
  int scrollDelta_ = 0;
  int len_ = 0;
  int maxSize_ = 0;
  std::vector<scrollChild> children_;
  iterationDir dir_ = iterationDir::none;
};

}  // namespace toolkit::layout
