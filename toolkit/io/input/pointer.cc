// The pointer side of the router: the hit tree built from a frame's clip and
// input operations, the hit test, and the delivery of pointer events.
#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "toolkit/io/input/router.h"

namespace toolkit::io::input::internal {

namespace {

// The root area: larger than any window.
constexpr int kRootExtent = 1000000;

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Appends s only when it is absent, so the list keeps the order in which each type was first
// added.
void addUnique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Only Kind is set, to Cancel; every other field keeps its default.
pointer::Event cancelEvent() {
  pointer::Event e;
  e.Kind = pointer::Cancel;
  return e;
}

// Whether h accepts one of the types of the data source src (nil when the
// source's handler is gone, which offers nothing).
bool accepts(const handler& h, const handler* src) {
  if (!src) return false;
  // One shared type is enough, and it does not matter which one.
  for (const std::string& m : h.filter.pointer.targetMimes) {
    if (contains(src->filter.pointer.sourceMimes, m)) return true;
  }
  return false;
}

}  // namespace

// ---- pointer filter ----

void pointerFilter::Add(const Filter& f) {
  // A pointer filter widens the accepted kinds and both scroll ranges by union, while a transfer
  // filter adds one MIME type to the matching list. Filters of any other kind leave the pointer
  // filter unchanged.
  if (const auto* pf = std::get_if<pointer::Filter>(&f)) {
    kinds |= pf->Kinds;
    scrollX = scrollX.Union(pf->ScrollX);
    scrollY = scrollY.Union(pf->ScrollY);
  } else if (const auto* sf = std::get_if<transfer::SourceFilter>(&f)) {
    addUnique(sourceMimes, sf->Type);
  } else if (const auto* tf = std::get_if<transfer::TargetFilter>(&f)) {
    addUnique(targetMimes, tf->Type);
  }
}

void pointerFilter::Merge(const pointerFilter& o) {
  kinds |= o.kinds;
  scrollX = scrollX.Union(o.scrollX);
  scrollY = scrollY.Union(o.scrollY);
  // Kept free of duplicates so that repeated pulls in one layout do not grow
  // the lists; membership and first-match order are what the router reads.
  for (const std::string& m : o.sourceMimes) addUnique(sourceMimes, m);
  for (const std::string& m : o.targetMimes) addUnique(targetMimes, m);
}

// Clears everything Add and Merge accumulate, leaving a filter that matches no event.
void pointerFilter::Reset() {
  kinds = {};
  scrollX = {};
  scrollY = {};
  sourceMimes.clear();
  targetMimes.clear();
}

// A pointer event matches when its kind is non-empty and inside kinds. Data events are checked
// against the target types and request events against the source types. Initiate and cancel events
// reach any handler that declared at least one transfer type, and every other event is refused.
bool pointerFilter::Matches(const input::Event& e) const {
  if (const auto* pe = std::get_if<pointer::Event>(&e)) {
    return pe->Kind != pointer::Kind{} && Contain(kinds, pe->Kind);
  }
  if (const auto* de = std::get_if<transfer::DataEvent>(&e)) {
    return contains(targetMimes, de->Type);
  }
  if (const auto* re = std::get_if<transfer::RequestEvent>(&e)) {
    return contains(sourceMimes, re->Type);
  }
  if (std::holds_alternative<transfer::InitiateEvent>(e) ||
      std::holds_alternative<transfer::CancelEvent>(e)) {
    return !sourceMimes.empty() || !targetMimes.empty();
  }
  return false;
}

// Splits a scroll per axis into the part this handler takes, clamped into its range, and the rest
// left for outer handlers. For example, X=30 with range [-10,20] takes 20 and leaves 10, X=-15
// takes -10 and leaves -5, and X=5 takes 5 and leaves 0.
std::pair<f32::Point, f32::Point> pointerFilter::clampScroll(f32::Point s) const {
  auto clamp1 = [](float v, const pointer::ScrollRange& r, float* taken) {
    float lo = float(r.Min), hi = float(r.Max);
    if (v > hi) {
      *taken = hi;
      return v - hi;
    }
    if (v < lo) {
      *taken = lo;
      return v - lo;
    }
    *taken = v;
    return 0.0f;
  };
  f32::Point taken, rem;
  rem.X = clamp1(s.X, scrollX, &taken.X);
  rem.Y = clamp1(s.Y, scrollY, &taken.Y);
  // The pair is remainder first and taken second, and callers unpack it as [rem, taken].
  return {rem, taken};
}

// ---- area geometry ----

bool areaOp::Hit(f32::Point p) const {
  // The point is made relative to rect.Min. Rectangles are half-open, so a point on the max edge
  // misses.
  float x = p.X - float(rect.Min.X);
  float y = p.Y - float(rect.Min.Y);
  float w = float(rect.Dx());
  float h = float(rect.Dy());
  switch (kind) {
    case kRect:
      return 0 <= x && x < w && 0 <= y && y < h;
    case kEllipse: {
      // The ellipse is inscribed in the rectangle and its boundary counts as a hit. With rect
      // 0..10 by 0..4, the point (10,2) gives 25/25 = 1 and hits, which the half-open rectangle
      // test would reject.
      float rx = w / 2, ry = h / 2;
      float dx = x - rx, dy = y - ry;
      return dx * dx / (rx * rx) + dy * dy / (ry * ry) <= 1;
    }
  }
  // Reached only when kind holds a value outside the two shapes.
  base::Fatal("invalid area kind");
}

// Maps the min and max corners into window space and rounds outward to whole pixels, so a min of
// 1.5 becomes 1 and a max of 3.2 becomes 4.
image::Rectangle areaNode::bounds() const {
  f32::Point min = trans.Transform({float(area.rect.Min.X), float(area.rect.Min.Y)});
  f32::Point max = trans.Transform({float(area.rect.Max.X), float(area.rect.Max.Y)});
  return image::Rectangle{{int(std::floor(min.X)), int(std::floor(min.Y))},
                          {int(std::ceil(max.X)), int(std::ceil(max.Y))}};
}

// Adds the scroll offset taken by what encloses the area. When nothing has scrolled or the index
// lies outside the table, p is returned unchanged.
f32::Point pointerQueue::shifted(int area, f32::Point p) const {
  if (scrolled_.empty() || area < 0 || std::size_t(area) >= areaShift_.size()) return p;
  return p.Add(areaShift_[std::size_t(area)]);
}

// Maps a window point, after the scroll shift, into the area's local coordinates. An area of -1,
// which a handler without an area yields from areaPlusOne - 1, returns p as given.
f32::Point pointerQueue::invTransform(int area, f32::Point p) const {
  if (area < 0 || std::size_t(area) >= areas.size()) return p;
  return areas[std::size_t(area)].trans.Invert().Transform(shifted(area, p));
}

// Tests p against the area and then every ancestor up to the root, so a miss anywhere clips the
// area out. The cursor reported is the first non-default one found, going from the innermost area
// outward.
bool pointerQueue::hit(int area, f32::Point p, pointer::Cursor* cursor) const {
  *cursor = pointer::Cursor::Default;
  while (area >= 0) {
    const areaNode& a = areas[std::size_t(area)];
    if (!a.area.Hit(a.trans.Invert().Transform(shifted(area, p)))) return false;
    if (*cursor == pointer::Cursor::Default) *cursor = a.cursor;
    area = a.parent;
  }
  return true;
}

// Intersects r with the window bounds of each ancestor of the area, but not of the area itself;
// the root's huge rectangle leaves r unchanged.
image::Rectangle pointerQueue::ClipFor(int area, image::Rectangle r) const {
  if (area < 0 || std::size_t(area) >= areas.size()) return r;
  for (int a = areas[std::size_t(area)].parent; a >= 0; a = areas[std::size_t(a)].parent) {
    r = r.Intersect(areas[std::size_t(a)].bounds());
  }
  return r;
}

// Walks the hit tree from the newest node backwards. A miss steps to the previous node. After a
// hit, the walk keeps stepping back only while every node hit so far passes; otherwise it jumps to
// n.next, the enclosing node, which skips earlier siblings. If visit returns false the walk stops.
// The cursor returned comes from the first hit.
pointer::Cursor pointerQueue::hitTest(f32::Point p,
                                      const std::function<bool(const hitNode&)>& visit) const {
  pointer::Cursor cursor = pointer::Cursor::Default;
  bool passing = true;
  int idx = int(hitTree.size()) - 1;
  while (idx >= 0) {
    const hitNode& n = hitTree[std::size_t(idx)];
    pointer::Cursor c;
    if (!hit(n.area, p, &c)) {
      idx--;
      continue;
    }
    if (cursor == pointer::Cursor::Default) cursor = c;
    // Once a node that does not pass is hit, passing stays false for the rest of the walk.
    passing = passing && n.pass;
    idx = passing ? idx - 1 : n.next;
    if (!visit(n)) break;
  }
  return cursor;
}

// ---- delivery ----

void pointerQueue::deliverEvent(const handlerMap& hs, const pointerInfo& p, pointer::Event e,
                                std::vector<taggedEvent>& events) const {
  // A pressed pointer with exactly one handler has its events marked as grabbed.
  if (p.pressed && p.handlers.size() == 1) e.Priority = pointer::Grabbed;
  const f32::Point pos = e.Position;
  f32::Point scroll = e.Scroll;
  // Handlers are visited in hit order, innermost first. For scrolls, each matching handler takes
  // what its ranges allow and passes the rest outward. For example, Y=50 with an inner range
  // [0,30] gives 30 to the inner handler and 20 to the next one.
  for (const Tag& tag : p.handlers) {
    const handler* h = hs.find(tag);
    if (!h || !h->filter.pointer.Matches(e)) continue;
    pointer::Event out = e;
    if (e.Kind == pointer::Scroll) {
      // Once the scroll is used up, later handlers get nothing even if their filters match.
      if (scroll == f32::Point{}) return;
      auto [rem, taken] = h->filter.pointer.clampScroll(scroll);
      out.Scroll = taken;
      scroll = rem;
    }
    out.Position = invTransform(h->pointer.areaPlusOne - 1, pos);
    events.push_back({out, tag});
  }
}

// Recomputes which handlers lie under the pointer, then sends Leave to those no longer hit and
// Enter to the newly hit ones. It returns whether the handler list or the entered list changed.
// Mice are always hit-tested, while other sources are tested only on a press or while pressed. A
// Leave event leaves the hit list empty.
bool pointerQueue::deliverEnterLeaveEvents(const handlerMap& hs, pointer::Cursor& cursor,
                                           pointerInfo& p, const pointer::Event& e,
                                           std::vector<taggedEvent>& events) {
  // The hits are gathered into storage kept from call to call, and copied
  // into the pointer's lists only when they differ, which reuses theirs.
  std::vector<Tag>& hits = hits_;
  hits.clear();
  if (e.Kind != pointer::Leave &&
      (e.Source == pointer::Mouse || p.pressed || e.Kind == pointer::Press)) {
    // One record, so that the closure fits std::function's own buffer.
    const struct {
      const handlerMap& hs;
      const pointerInfo& p;
      const handler* src;
      std::vector<Tag>& hits;
    } hc{hs, p, p.dataSource ? hs.find(p.dataSource) : nullptr, hits};
    cursor = hitTest(e.Position, [&hc](const hitNode& n) {
      if (!n.tag || contains(hc.hits, n.tag)) return true;
      const handler* h = hc.hs.find(n.tag);
      if (!h) return true;
      // While pressed, a newly hit handler counts only if it already handles the pointer or
      // accepts the dragged data source, which lets drop targets get Enter during a drag.
      if (hc.p.pressed && !contains(hc.p.handlers, n.tag) && !accepts(*h, hc.src)) return true;
      hc.hits.push_back(n.tag);
      return true;
    });
  }
  bool changed = false;
  // While pressed, the handler list stays as the press left it, so drags keep going to the same
  // handlers.
  if (!p.pressed && hits != p.handlers) {
    p.handlers = hits;
    changed = true;
  }
  auto send = [&](const Tag& tag, pointer::Kind kind) {
    const handler* h = hs.find(tag);
    if (!h) return;
    pointer::Event out = e;
    out.Kind = kind;
    // Enter and Leave reach only handlers whose filter includes that kind.
    if (!h->filter.pointer.Matches(out)) return;
    out.Position = invTransform(h->pointer.areaPlusOne - 1, e.Position);
    events.push_back({out, tag});
  };
  for (const Tag& tag : p.entered) {
    if (contains(hits, tag)) continue;
    changed = true;
    send(tag, pointer::Leave);
  }
  for (const Tag& tag : hits) {
    if (contains(p.entered, tag)) continue;
    changed = true;
    send(tag, pointer::Enter);
  }
  if (p.entered != hits) p.entered = hits;
  return changed;
}

// Sends Cancel to the source and to every handler that accepts its types, then clears both ends of
// the transfer. If the source handler is gone, only the source tag gets Cancel, because accepts
// rejects a null source.
void pointerQueue::cancelTransfer(const handlerMap& hs, pointerInfo& p,
                                  std::vector<taggedEvent>& events) const {
  const handler* src = hs.find(p.dataSource);
  events.push_back({transfer::CancelEvent{}, p.dataSource});
  hs.forEach([&](const Tag& tag, const handler& h) {
    if (accepts(h, src)) events.push_back({transfer::CancelEvent{}, tag});
  });
  p.dataSource = Tag();
  p.dataTarget = Tag();
}

void pointerQueue::dragStep(const handlerMap& hs, pointerInfo& p,
                            std::vector<taggedEvent>& events) const {
  // Only one transfer runs per pointer. The first entered handler that offers source types becomes
  // the source, and every handler accepting one of those types gets Initiate.
  if (p.dataSource) return;
  for (const Tag& tag : p.entered) {
    const handler* h = hs.find(tag);
    if (!h || h->filter.pointer.sourceMimes.empty()) continue;
    p.dataSource = tag;
    hs.forEach([&](const Tag& t, const handler& other) {
      if (accepts(other, h)) events.push_back({transfer::InitiateEvent{}, t});
    });
    return;
  }
}

void pointerQueue::dropStep(const handlerMap& hs, pointerInfo& p,
                            std::vector<taggedEvent>& events) const {
  // Picks the first entered handler that has a target type the source offers, choosing by the
  // order of the target's types, and sends a Request for that type to the source. With no match,
  // or no source handler, the transfer is cancelled.
  if (!p.dataSource) return;
  const handler* src = hs.find(p.dataSource);
  if (src) {
    for (const Tag& tag : p.entered) {
      const handler* h = hs.find(tag);
      if (!h) continue;
      for (const std::string& m : h->filter.pointer.targetMimes) {
        if (!contains(src->filter.pointer.sourceMimes, m)) continue;
        p.dataTarget = tag;
        events.push_back({transfer::RequestEvent{m}, p.dataSource});
        return;
      }
    }
  }
  cancelTransfer(hs, p, events);
}

pointerState pointerQueue::Push(const handlerMap& hs, pointerState st, const pointer::Event& e,
                                std::vector<taggedEvent>& events) {
  // Cancel reaches every handler and drops all pointer records, but it keeps the cursor.
  if (e.Kind == pointer::Cancel) {
    hs.forEach([&](const Tag& tag, const handler&) { events.push_back({cancelEvent(), tag}); });
    st.pointers.clear();
    return st;
  }
  // Scrolls are not tracked per pointer. A throwaway record collects every live handler hit at the
  // position, and filters are applied only during delivery.
  if (e.Kind == pointer::Scroll) {
    pointerInfo p;
    hitTest(e.Position, [&](const hitNode& n) {
      if (n.tag && !contains(p.handlers, n.tag) && hs.find(n.tag)) p.handlers.push_back(n.tag);
      return true;
    });
    // first marks where this scroll's events begin, so takeScroll counts only those.
    const std::size_t first = events.size();
    deliverEvent(hs, p, e, events);
    // Hover follows at once what the scroll brings under each pointer.
    if (takeScroll(first, events)) {
      // Replaying each pointer's last event updates Enter and Leave for the content that has just
      // moved.
      for (pointerInfo& q : st.pointers) deliverEnterLeaveEvents(hs, st.cursor, q, q.last, events);
    }
    return st;
  }
  auto it = std::find_if(st.pointers.begin(), st.pointers.end(),
                         [&](const pointerInfo& p) { return p.id == e.PointerID; });
  // An unknown pointer id gets a fresh record.
  if (it == st.pointers.end()) {
    st.pointers.push_back({});
    it = st.pointers.end() - 1;
    it->id = e.PointerID;
  }
  pointerInfo& p = *it;
  pointer::Event routed = e;
  if (e.Kind == pointer::Press) {
    // Enter/Leave run before pressed is set, so the handler list comes from this press's hit and
    // is then frozen.
    deliverEnterLeaveEvents(hs, st.cursor, p, e, events);
    p.pressed = true;
    deliverEvent(hs, p, e, events);
  } else if (e.Kind == pointer::Release) {
    // The release goes to the handlers of the press. After unpressing, hover is recomputed, and
    // the drop then uses the new entered list.
    deliverEvent(hs, p, e, events);
    p.pressed = false;
    deliverEnterLeaveEvents(hs, st.cursor, p, e, events);
    dropStep(hs, p, events);
  } else if (e.Kind == pointer::Move) {
    // A move while pressed is routed as Drag.
    if (p.pressed) routed.Kind = pointer::Drag;
    deliverEnterLeaveEvents(hs, st.cursor, p, routed, events);
    deliverEvent(hs, p, routed, events);
    if (p.pressed) dragStep(hs, p, events);
  } else if (e.Kind == pointer::Leave) {
    deliverEnterLeaveEvents(hs, st.cursor, p, e, events);
  } else {
    // Any other kind stops the process.
    base::Fatal("unsupported pointer event type");
  }
  // The routed event is kept so that Frame and scrolls can replay it at this pointer's position.
  p.last = routed;
  // A pointer that is neither pressed nor over any handler is forgotten, and its next event starts
  // a new record.
  if (!p.pressed && p.entered.empty()) st.pointers.erase(it);
  return st;
}

// Adds each non-zero scroll delivered since first to its tag's running total, then rebuilds the
// shift tables. When no handler took any scroll, it returns false and leaves the tables untouched.
bool pointerQueue::takeScroll(std::size_t first, const std::vector<taggedEvent>& events) {
  bool any = false;
  for (std::size_t i = first; i < events.size(); i++) {
    const auto* pe = std::get_if<pointer::Event>(&events[i].event);
    if (pe == nullptr || pe->Kind != pointer::Scroll || pe->Scroll == f32::Point{}) continue;
    any = true;
    auto it = std::find_if(scrolled_.begin(), scrolled_.end(),
                           [&](const auto& s) { return s.first == events[i].tag; });
    if (it == scrolled_.end()) {
      scrolled_.push_back({events[i].tag, {}});
      it = scrolled_.end() - 1;
    }
    it->second = it->second.Add(pe->Scroll);
  }
  if (!any) return false;
  // Nodes come after the nodes they refer to, so one walk in declaration
  // order gives each node the scroll of everything enclosing it. An area's
  // own node carries the scroll of what encloses the area; a handler's node
  // adds its own scroll for what is declared inside it.
  nodeShift_.assign(hitTree.size(), f32::Point{});
  areaShift_.assign(areas.size(), f32::Point{});
  for (std::size_t i = 0; i < hitTree.size(); i++) {
    const hitNode& n = hitTree[i];
    f32::Point s = n.next >= 0 ? nodeShift_[std::size_t(n.next)] : f32::Point{};
    if (!n.tag) {
      if (n.area >= 0 && std::size_t(n.area) < areas.size()) areaShift_[std::size_t(n.area)] = s;
    } else {
      for (const auto& [tag, scroll] : scrolled_) {
        if (!(tag == n.tag)) continue;
        if (n.area < 0 || std::size_t(n.area) >= areas.size()) continue;
        // The scroll is in the handler's own pixels; the window sees it
        // through the linear part of the handler's area transform.
        const f32::Affine2D& t = areas[std::size_t(n.area)].trans;
        // Subtracting the image of the origin drops the translation and keeps the linear part, so
        // under a scale of 2 a scroll of (0,10) becomes (0,20) window pixels.
        s = s.Add(t.Transform(scroll).Sub(t.Transform(f32::Point{})));
      }
    }
    nodeShift_[i] = s;
  }
  return true;
}

// Marks each handler's area with click when its kinds include press or release, and with scroll
// when they include scroll. The flags accumulate on areas shared by several handlers. Each
// pointer's last event is then replayed so that hover catches up with the new layout.
pointerState pointerQueue::Frame(handlerMap& hs, pointerState st,
                                 std::vector<taggedEvent>& events) {
  hs.forEach([&](const Tag&, const handler& h) {
    if (h.pointer.areaPlusOne <= 0 || std::size_t(h.pointer.areaPlusOne) > areas.size()) return;
    areaNode& a = areas[std::size_t(h.pointer.areaPlusOne - 1)];
    pointer::Kind k = h.filter.pointer.kinds;
    if ((k & (pointer::Press | pointer::Release)) != pointer::Kind{})
      a.semantic.gestures |= ClickGesture;
    if ((k & pointer::Scroll) != pointer::Kind{}) a.semantic.gestures |= ScrollGesture;
    a.semanticValid = a.semantic.gestures != SemanticGestures{};
  });
  for (pointerInfo& p : st.pointers) {
    deliverEnterLeaveEvents(hs, st.cursor, p, p.last, events);
  }
  return st;
}

// Only a pressed pointer already routed to tag can be grabbed. Each other handler of that pointer
// gets Cancel, in reverse hit order, and is removed from the handler and entered lists of every
// pointer, not just this one.
pointerState pointerQueue::grab(pointerState st, Tag tag, pointer::ID id,
                                std::vector<taggedEvent>& events) const {
  auto it = std::find_if(st.pointers.begin(), st.pointers.end(), [&](const pointerInfo& p) {
    return p.id == id && p.pressed && contains(p.handlers, tag);
  });
  if (it == st.pointers.end()) return st;
  std::vector<Tag> others = it->handlers;
  for (auto o = others.rbegin(); o != others.rend(); ++o) {
    if (*o == tag) continue;
    events.push_back({cancelEvent(), *o});
    for (pointerInfo& q : st.pointers) {
      std::erase(q.handlers, *o);
      std::erase(q.entered, *o);
    }
  }
  it->handlers = {tag};
  return st;
}

// Answers a Request. If the pointer carrying this source has a target, the target gets a DataEvent
// whose opener returns the captured stream. In every case the transfer then ends through
// cancelTransfer.
pointerState pointerQueue::offerData(const handlerMap& hs, pointerState st,
                                     const transfer::OfferCmd& cmd,
                                     std::vector<taggedEvent>& events) const {
  if (!cmd.Tag) return st;
  auto it = std::find_if(st.pointers.begin(), st.pointers.end(),
                         [&](const pointerInfo& p) { return p.dataSource == cmd.Tag; });
  if (it == st.pointers.end()) return st;
  if (it->dataTarget) {
    transfer::Stream data = cmd.Data;
    events.push_back({transfer::DataEvent{cmd.Type, [data]() { return data; }}, it->dataTarget});
  }
  cancelTransfer(hs, *it, events);
  return st;
}

// Delivers e to the handlers enclosing area without any hit test, starting at the newest node for
// the area and following next outward. A non-scroll event goes only to the first matching handler,
// while a scroll is split among matching handlers as in deliverEvent. If no node has the area,
// nothing is sent.
void pointerQueue::Deliver(const handlerMap& hs, int area, pointer::Event e,
                           std::vector<taggedEvent>& events) const {
  int idx = -1;
  for (int i = int(hitTree.size()) - 1; i >= 0; i--) {
    if (hitTree[std::size_t(i)].area == area) {
      idx = i;
      break;
    }
  }
  const f32::Point pos = e.Position;
  f32::Point scroll = e.Scroll;
  for (; idx >= 0; idx = hitTree[std::size_t(idx)].next) {
    const hitNode& n = hitTree[std::size_t(idx)];
    if (!n.tag) continue;
    const handler* h = hs.find(n.tag);
    if (!h || !h->filter.pointer.Matches(e)) continue;
    pointer::Event out = e;
    out.Position = invTransform(h->pointer.areaPlusOne - 1, pos);
    if (e.Kind != pointer::Scroll) {
      events.push_back({out, n.tag});
      return;
    }
    if (scroll == f32::Point{}) return;
    auto [rem, taken] = h->filter.pointer.clampScroll(scroll);
    out.Scroll = taken;
    scroll = rem;
    events.push_back({out, n.tag});
  }
}

// ---- collector ----

void pointerCollector::Reset() {
  // Empties the tree and areas for a new frame, keeping the old areas' strings for reuse, then
  // recreates the root area, which is semantically valid.
  q_->ForgetScroll();
  q_->hitTree.clear();
  // Pushing in reverse, description before label, makes the k-th new area take back the label and
  // description of the k-th old area.
  for (auto a = q_->areas.rbegin(); a != q_->areas.rend(); ++a) {
    spareText_.push_back(std::move(a->semantic.description));
    spareText_.push_back(std::move(a->semantic.label));
  }
  q_->areas.clear();
  state_ = {};
  nodeStack_.clear();
  pushArea(false, image::Rectangle{{-kRootExtent, -kRootExtent}, {kRootExtent, kRootExtent}});
  q_->areas[0].semanticValid = true;
}

// Appends the area as the last child of the current area, linking it after the previous last
// child. Its hit node passes, so an area node alone never stops a hit walk.
void pointerCollector::pushArea(bool ellipse, image::Rectangle bounds) {
  int parent = currentArea();
  int idx = int(q_->areas.size());
  if (parent >= 0) {
    areaNode& pa = q_->areas[std::size_t(parent)];
    if (pa.firstChild == -1) pa.firstChild = idx;
    if (pa.lastChild != -1) q_->areas[std::size_t(pa.lastChild)].sibling = idx;
    pa.lastChild = idx;
  }
  areaNode a;
  a.trans = state_.t;
  a.area = {uint8_t(ellipse ? areaOp::kEllipse : areaOp::kRect), bounds};
  a.parent = parent;
  // Reused strings are cleared but keep their capacity.
  for (std::string* s : {&a.semantic.label, &a.semantic.description}) {
    if (spareText_.empty()) break;
    *s = std::move(spareText_.back());
    spareText_.pop_back();
    s->clear();
  }
  q_->areas.push_back(std::move(a));
  // The node that was current before the push is saved here, and popArea restores it.
  nodeStack_.push_back(state_.nodePlusOne - 1);
  q_->hitTree.push_back({state_.nodePlusOne - 1, idx, Tag(), true});
  state_.nodePlusOne = int(q_->hitTree.size());
}

void pointerCollector::popArea() {
  // A pop with no open area (possible only after a load reset the state)
  // stays at the root.
  if (nodeStack_.empty()) return;
  state_.nodePlusOne = nodeStack_.back() + 1;
  nodeStack_.pop_back();
}

void pointerCollector::popPass() {
  // Saturates at zero, so an extra pop does nothing.
  if (state_.pass > 0) state_.pass--;
}

// Returns to the root: when the tree is non-empty, node 0 (the root area from Reset) becomes
// current; otherwise no area is current.
void pointerCollector::resetState() {
  state_ = {};
  nodeStack_.clear();
  if (!q_->hitTree.empty()) state_.nodePlusOne = 1;
}

// Adds a handler node under the current node and makes it current, so areas declared afterwards
// nest inside the handler. The node passes while any pass is open. The area's semantic tag becomes
// the latest handler declared on it, and areaPlusOne stays 0 when no area is open.
void pointerCollector::inputOp(Tag tag, pointerHandler& h) {
  int area = currentArea();
  if (area >= 0) q_->areas[std::size_t(area)].semantic.tag = tag;
  q_->hitTree.push_back({state_.nodePlusOne - 1, area, tag, state_.pass > 0});
  state_.nodePlusOne = int(q_->hitTree.size());
  h.areaPlusOne = area + 1;
}

// Gives -1 when no node is current, which after Reset happens only when a state reset finds an
// empty tree.
int pointerCollector::currentArea() const {
  if (state_.nodePlusOne <= 0) return -1;
  return q_->hitTree[std::size_t(state_.nodePlusOne - 1)].area;
}

image::Rectangle pointerCollector::currentAreaBounds() const {
  int a = currentArea();
  // Reached only when no node is current.
  if (a < 0) base::Fatal("no root area");
  return q_->areas[std::size_t(a)].bounds();
}

}  // namespace toolkit::io::input::internal
