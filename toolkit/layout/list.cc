/*
 * Lays out a virtualised list one frame at a time. Layout calls init, which applies the scroll
 * gesture's delta to the kept Position and resets the per-frame state. It then loops next, index
 * and end, measuring one element at a time forward or backward from Position.First until nextDir
 * finds the viewport covered with one element to spare at each edge. layout then drops elements
 * scrolled wholly past the start, places the rest under offsets, clips them to the list's size and
 * adds the gesture. children_, maxSize_, dir_ and scrollDelta_ hold one frame's pass and are reset
 * by init.
 */
#include "toolkit/layout/list.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::layout {

namespace {

// Stands for an unbounded main-axis size and scroll distance.
constexpr int kInf = 1'000'000;

}  // namespace

// Elements get the full cross range and a main range of 0 to kInf, so each takes its natural
// length. Each element is recorded into its own macro and kept undrawn, while the outer macro
// collects what layout places so it can be clipped. Length scales the mean laid-out length to all
// len elements and adds the gaps: five 30-pixel elements of ten give 0 + 150 * 10 / 5 = 300; three
// of 30 with gap 5 give 5 * 2 + 90 * 3 / 3 = 100.
Dimensions List::Layout(const Context& gtx, int len, const ListElement& w) {
  init(gtx, len);
  const auto [crossMin, crossMax] = CrossConstraint(Axis, gtx.Constraints);
  Context c = gtx;
  c.Constraints = AxisConstraints(Axis, 0, kInf, crossMin, crossMax);
  op::MacroOp macro = op::Record(*gtx.Ops);
  int64_t laidOutTotal = 0;
  int numLaidOut = 0;
  for (next(); more(); next()) {
    op::MacroOp child = op::Record(*gtx.Ops);
    const Dimensions dims = w(c, index());
    const op::CallOp call = child.Stop();
    end(dims, call);
    laidOutTotal += Convert(Axis, dims.Size).X;
    numLaidOut++;
  }
  // With no element laid out, as in an empty list, there is no size to average.
  if (numLaidOut > 0) {
    Position.Length =
        static_cast<int>(int64_t(Gap) * (len_ - 1) + laidOutTotal * len_ / numLaidOut);
  } else {
    Position.Length = 0;
  }
  return layout(*gtx.Ops, macro);
}

bool List::Dragging() const { return scroll_.State() == gesture::ScrollState::StateDragging; }

// Fatal if an earlier pass left an element unfinished. update applies the scroll before First and
// Offset are checked. An anchored list, or one whose First is past the end, restarts at First =
// len with Offset 0, which drops this frame's delta; nextDir then fills backward from the end.
void List::init(const Context& gtx, int len) {
  if (more()) base::Fatal("unfinished child");
  cs_ = gtx.Constraints;
  maxSize_ = 0;
  children_.clear();
  len_ = len;
  update(gtx);
  if (Position.First < 0) {
    Position.First = 0;
    Position.Offset = 0;
  }
  if (scrollToEnd() || Position.First > len) {
    Position.Offset = 0;
    Position.First = len;
  }
}

void List::update(const Context& gtx) {
  int64_t min = -kInf, max = kInf;
  // The range limits the gesture. While the first element shows, it can go back only as far as
  // Offset allows. While the last shows, it can go forward only by the overflow -OffsetLast.
  // Otherwise it can go kInf either way. With First 0 and Offset 0 the lower bound is 0, so the
  // list cannot scroll back past its start.
  if (Position.First == 0) min = std::min(-Position.Offset, 0);
  if (Position.First + Position.Count == len_) max = std::max(-Position.OffsetLast, 0);
  // The range is built for x and swapped into y for a vertical list; ScrollAnyAxis uses it on both
  // axes.
  io::pointer::ScrollRange xrange{min, max}, yrange{0, 0};
  gesture::Axis axis = gesture::Horizontal;
  if (ScrollAnyAxis) {
    axis = gesture::Both;
    yrange = xrange;
  } else if (Axis == Vertical) {
    axis = gesture::Vertical;
    std::swap(xrange, yrange);
  }
  scrollDelta_ = scroll_.Update(gtx.Metric, gtx.Source, gtx.Now, axis, xrange, yrange);
  Position.Offset += scrollDelta_;
}

void List::next() {
  dir_ = nextDir();
  // A scroll backward from the end lets go of the end anchor.
  if (scrollToEnd() && !more() && scrollDelta_ < 0) {
    // init zeroed Offset while anchored, so the backward delta is applied here once the anchor is
    // released, and the direction is chosen again with the new Offset.
    Position.BeforeEnd = true;
    Position.Offset += scrollDelta_;
    dir_ = nextDir();
  }
}

List::iterationDir List::nextDir() {
  // vsize is the viewport's maximum main size, and last is one past the last laid-out element.
  const int vsize = MainConstraint(Axis, cs_).second;
  const int last = Position.First + static_cast<int>(children_.size());
  // Pull back when the end of the list is reached before the viewport ends.
  if (maxSize_ - Position.Offset < vsize && last == len_) Position.Offset = maxSize_ - vsize;
  // Once element 0 is first, a negative Offset is cleared. An anchored list of three 20-pixel
  // elements in 100 is pulled to -100 with nothing laid out. It walks backward to -40 at element 0
  // and restarts from 0 here; layout then end-aligns it.
  if (Position.Offset < 0 && Position.First == 0) Position.Offset = 0;
  // firstSize and lastSize count the edge element and its gap only when more elements lie beyond
  // it, so iteration continues until that element is wholly outside the viewport. For ten 30-pixel
  // elements in 100, four elements give 120 - 30 = 90 < 100 and a fifth is asked for; five give
  // 150 - 30 = 120 and iteration stops.
  int firstSize = 0, lastSize = 0;
  if (!children_.empty()) {
    if (Position.First > 0) firstSize = Convert(Axis, children_.front().size).X + Gap;
    if (last < len_) lastSize = Convert(Axis, children_.back().size).X + Gap;
  }
  // Every element is laid out, so there is nothing to add in either direction.
  if (static_cast<int>(children_.size()) == len_) return iterationDir::none;
  // One element beyond each edge of the viewport is laid out as well.
  if (maxSize_ - Position.Offset - lastSize < vsize) return iterationDir::forward;
  if (Position.Offset - firstSize < 0) return iterationDir::backward;
  return iterationDir::none;
}

int List::index() const {
  // forward names the element after the last laid out; backward names the one before First.
  switch (dir_) {
    case iterationDir::forward:
      return Position.First + static_cast<int>(children_.size());
    case iterationDir::backward:
      return Position.First - 1;
    default:
      base::Fatal("Index called before Next");
  }
}

void List::end(Dimensions dims, op::CallOp call) {
  const scrollChild child{dims.Size, call};
  const int mainSize = Convert(Axis, child.size).X;
  // maxSize_ sums main sizes with a gap between neighbours. A backward element goes in front:
  // First moves back to it, and Offset grows by its size and gap so the elements already placed
  // keep their position on screen.
  if (!children_.empty()) maxSize_ += Gap;
  maxSize_ += mainSize;
  switch (dir_) {
    case iterationDir::forward:
      children_.push_back(child);
      break;
    case iterationDir::backward:
      children_.insert(children_.begin(), child);
      Position.First--;
      Position.Offset += mainSize + Gap;
      break;
    default:
      base::Fatal("call Next before End");
  }
  dir_ = iterationDir::none;
}

Dimensions List::layout(op::Ops& ops, op::MacroOp macro) {
  if (more()) base::Fatal("unfinished child");
  const auto [mainMin, mainMax] = MainConstraint(Axis, cs_);
  const auto [crossMin, crossMax] = CrossConstraint(Axis, cs_);
  size_t begin = 0, count = children_.size();
  const scrollChild* first = nullptr;
  // Elements lying wholly before the viewport leave the shown range, and the last one dropped is
  // kept in first so it is still placed just before the start. Scrolling 45 over 30-pixel
  // elements: 45 >= 30, so First becomes 1 and Offset 15, and element 0 is placed at -15 - 30 =
  // -45.
  while (begin < children_.size()) {
    const int sz = Convert(Axis, children_[begin].size).X;
    if (Position.Offset < sz) break;
    Position.First++;
    Position.Offset -= sz + Gap;
    first = &children_[begin];
    begin++;
    count--;
  }
  int pos = -Position.Offset;
  int maxCross = 0;
  const scrollChild* last = nullptr;
  // Elements are counted until one reaches the viewport's end; the following one, if any, is kept
  // in last and placed past the end. For ten 30-pixel elements in 100, the fourth ends at 120 >=
  // 100, so Count is 4, OffsetLast is 100 - 120 = -20 and element 4 is last.
  for (size_t i = 0; i < count; i++) {
    const image::Point sz = Convert(Axis, children_[begin + i].size);
    maxCross = std::max(maxCross, sz.Y);
    if (i != 0) pos += Gap;
    pos += sz.X;
    if (pos >= mainMax) {
      if (i + 1 < count) last = &children_[begin + i + 1];
      count = i + 1;
      break;
    }
  }
  Position.Count = static_cast<int>(count);
  Position.OffsetLast = mainMax - pos;
  // When anchored with room left at the end, the elements move toward the end by that room. Three
  // 20-pixel elements in 100 leave 40, so element 0 lands at 40.
  if (ScrollToEnd && Position.OffsetLast > 0) Position.Offset -= Position.OffsetLast;

  pos = -Position.Offset;
  // Start and Baseline give cross offset 0; End and Middle align against the widest cross size
  // among the shown elements.
  auto place = [&](const scrollChild& child) {
    const image::Point sz = Convert(Axis, child.size);
    int cross = 0;
    if (Alignment == Alignment::End) {
      cross = maxCross - sz.Y;
    } else if (Alignment == Alignment::Middle) {
      cross = (maxCross - sz.Y) / 2;
    }
    op::TransformStack t = op::Offset(Convert(Axis, {pos, cross})).Push(ops);
    child.call.Add(ops);
    t.Pop();
    pos += sz.X;
  };
  // first is placed one size and gap before -Offset, then pos steps back so the shown elements
  // start at -Offset.
  if (first != nullptr) {
    pos -= Convert(Axis, first->size).X + Gap;
    place(*first);
    pos += Gap;
  }
  for (size_t i = 0; i < count; i++) {
    if (i != 0) pos += Gap;
    place(children_[begin + i]);
  }
  if (last != nullptr) {
    pos += Gap;
    place(*last);
  }
  // Scrolling into an edge the list already touches stops the gesture, which ends a fling there.
  const bool atStart = Position.First == 0 && Position.Offset <= 0;
  const bool atEnd = Position.First + Position.Count == len_ && pos <= mainMax;
  if ((atStart && scrollDelta_ < 0) || (atEnd && scrollDelta_ > 0)) scroll_.Stop();
  Position.BeforeEnd = !atEnd;

  // pos ends after the last placed element, extras included, and is clamped into the main range;
  // std::max keeps the upper bound from falling below the lower. Ten 30-pixel elements end at 150
  // and give 100; an empty list's 0 rises to the minimum.
  pos = std::clamp(pos, mainMin, std::max(mainMin, mainMax));
  maxCross = std::clamp(maxCross, crossMin, std::max(crossMin, crossMax));
  const image::Point size = Convert(Axis, {pos, maxCross});
  const op::CallOp call = macro.Stop();
  // The clip covers the list's own size. The gesture's input area and then the recorded elements
  // are added inside it. The list reports no baseline.
  op::clip::Stack cl = op::clip::Rect(image::Rectangle{{0, 0}, size}).Push(ops);
  scroll_.Add(ops);
  call.Add(ops);
  cl.Pop();
  return {size, 0};
}

void List::ScrollBy(float num) {
  // An empty list has no element size to scale the fraction by.
  if (len_ == 0) return;
  float whole;
  // Whole elements move First, and the fraction moves Offset by the mean element size Length /
  // len. With Length 300 over 10 elements, 2.5 adds 2 to First and round(30 * 0.5) = 15 to Offset,
  // and -0.5 subtracts 15. Setting BeforeEnd releases an end anchor.
  const float frac = std::modf(num, &whole);
  Position.First += static_cast<int>(whole);
  const double elemSize = static_cast<double>(Position.Length) / len_;
  Position.Offset += static_cast<int>(std::round(elemSize * frac));
  Position.BeforeEnd = true;
}

void List::ScrollTo(int n) {
  // init clamps First into 0..len on the next layout; setting BeforeEnd releases an end anchor.
  Position.First = n;
  Position.Offset = 0;
  Position.BeforeEnd = true;
}

}  // namespace toolkit::layout
