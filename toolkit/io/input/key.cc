// The keyboard side of the router: focus orders, focus changes and moves.
#include <algorithm>
#include <cstdlib>

#include "toolkit/io/input/router.h"

namespace toolkit::io::input::internal {

namespace {

int centerX(const image::Rectangle& r) { return (r.Min.X + r.Max.X) / 2; }
int centerY(const image::Rectangle& r) { return (r.Min.Y + r.Max.Y) / 2; }

}  // namespace

void keyQueue::inputOp(Tag tag, handler& h, const f32::Affine2D& t, int area,
                       image::Rectangle bounds) {
  if (!h.filter.focusable) return;
  h.key.visible = true;
  if (h.key.orderPlusOne == 0) {
    order.push_back(tag);
    h.key.orderPlusOne = int(order.size());
    dirOrder.push_back({tag, 0, area, bounds});
  }
  h.key.trans = t;
}

keyState keyQueue::Frame(handlerMap& hs, keyState st) {
  if (st.focus) {
    const handler* h = hs.find(st.focus);
    if (!h || !h->filter.focusable || !h->key.visible) {
      // Lost silently: the handler is gone or no longer focusable.
      st.focus = Tag();
      st.state = TextInputState::Close;
    }
  }
  updateFocusLayout(hs);
  return st;
}

// Rows top to bottom, each left to right: an entry joins the row opened by
// an earlier entry when its vertical centre is not below that entry's bottom.
// Ties keep the order of the ops (std::sort on the sequence number rather
// than std::stable_sort, which allocates a buffer every time).
void keyQueue::updateFocusLayout(handlerMap& hs) {
  for (std::size_t k = 0; k < dirOrder.size(); k++) dirOrder[k].seq = int(k);
  std::sort(dirOrder.begin(), dirOrder.end(), [](const dirFocusEntry& a, const dirFocusEntry& b) {
    if (a.bounds.Min.Y != b.bounds.Min.Y) return a.bounds.Min.Y < b.bounds.Min.Y;
    return a.seq < b.seq;
  });
  std::size_t i = 0;
  for (int row = 0; i < dirOrder.size(); row++) {
    int bottom = dirOrder[i].bounds.Max.Y;
    std::size_t j = i + 1;
    while (j < dirOrder.size() && centerY(dirOrder[j].bounds) <= bottom) j++;
    for (std::size_t k = i; k < j; k++) dirOrder[k].row = row;
    for (std::size_t k = i; k < j; k++) dirOrder[k].seq = int(k);
    std::sort(dirOrder.begin() + std::ptrdiff_t(i), dirOrder.begin() + std::ptrdiff_t(j),
              [](const dirFocusEntry& a, const dirFocusEntry& b) {
                if (a.bounds.Min.X != b.bounds.Min.X) return a.bounds.Min.X < b.bounds.Min.X;
                return a.seq < b.seq;
              });
    i = j;
  }
  for (std::size_t k = 0; k < dirOrder.size(); k++) {
    if (handler* h = hs.find(dirOrder[k].tag)) h->key.dirOrder = int(k);
  }
}

const dirFocusEntry* keyQueue::entryFor(const handlerMap& hs, Tag focus) const {
  if (!focus) return nullptr;
  const handler* h = hs.find(focus);
  if (!h || !h->key.visible) return nullptr;
  int i = h->key.dirOrder;
  // The index is checked against the tag: it is stale when focus went by
  // command to a tag that is not in this frame's order.
  if (i < 0 || std::size_t(i) >= dirOrder.size() || dirOrder[std::size_t(i)].tag != focus)
    return nullptr;
  return &dirOrder[std::size_t(i)];
}

keyState keyQueue::Focus(keyState st, Tag t, std::vector<taggedEvent>& events) const {
  if (t == st.focus) return st;
  if (st.focus) events.push_back({key::FocusEvent{false}, st.focus});
  st.focus = t;
  if (t) events.push_back({key::FocusEvent{true}, t});
  if (!t || st.state == TextInputState::Keep) st.state = TextInputState::Close;
  return st;
}

keyState keyQueue::MoveFocus(const handlerMap& hs, FocusStep step, keyState st,
                             std::vector<taggedEvent>& events) const {
  const int n = int(dirOrder.size());
  if (n == 0) return st;
  if (step == FocusForward || step == FocusBackward) {
    const handler* h = st.focus ? hs.find(st.focus) : nullptr;
    int i;
    if (h) {
      i = step == FocusForward ? h->key.orderPlusOne : h->key.orderPlusOne - 2;
    } else {
      i = step == FocusForward ? 0 : -1;
    }
    const int len = int(order.size());
    if (len == 0) return st;
    i = ((i % len) + len) % len;
    return Focus(std::move(st), order[std::size_t(i)], events);
  }
  // A focus without an entry in this frame's order moves as if there were
  // none.
  const dirFocusEntry* cur = entryFor(hs, st.focus);
  const bool focused = cur != nullptr;
  const int c = focused ? int(cur - dirOrder.data()) : 0;
  const dirFocusEntry& current = dirOrder[std::size_t(c)];
  if (step == FocusRight || step == FocusLeft) {
    int cand = c;
    if (focused) cand = step == FocusRight ? c + 1 : c - 1;
    if (cand < 0 || cand >= n || dirOrder[std::size_t(cand)].row != current.row) return st;
    return Focus(std::move(st), dirOrder[std::size_t(cand)].tag, events);
  }
  if (step == FocusUp || step == FocusDown) {
    const int s = step == FocusUp ? -1 : 1;
    const int target = focused ? current.row + s : 0;
    const int ref = centerX(current.bounds);
    int best = -1;
    int bestDist = 1000000;
    for (int i = c; i >= 0 && i < n; i += s) {
      const dirFocusEntry& e = dirOrder[std::size_t(i)];
      if (e.row == target + s) break;
      if (e.row != target) continue;
      int d = std::abs(centerX(e.bounds) - ref);
      if (d > bestDist) break;
      bestDist = d;
      best = i;
    }
    if (best < 0) return st;
    return Focus(std::move(st), dirOrder[std::size_t(best)].tag, events);
  }
  return st;
}

}  // namespace toolkit::io::input::internal
