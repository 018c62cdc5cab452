#include "toolkit/gpu/damage.h"

#include <algorithm>
#include <cstdint>

#include "toolkit/gpu/kept.h"

namespace toolkit::gpu {

void frameRecord::reset() {
  draws.clear();
  chains.clear();
  viewport = {};
  framebuffer = 0;
  clear = false;
  clearColor = {};
  opaqueToDiff = false;
}

namespace {

// Whether the materials and clip kinds of a and b are the same: everything
// but where they are.
bool sameLook(const drawRecord& a, const drawRecord& b) {
  if (a.fresh || b.fresh) return false;
  if (a.mat != b.mat || a.opacity != b.opacity || a.clip != b.clip || a.coverPos != b.coverPos ||
      a.chainLen != b.chainLen) {
    return false;
  }
  switch (a.mat) {
    case materialType::color:
      return a.color == b.color;
    case materialType::linearGradient:
      return a.color1 == b.color1 && a.color2 == b.color2 && a.uvTrans == b.uvTrans;
    case materialType::texture:
      return a.image == b.image && a.filter == b.filter && a.uvTrans == b.uvTrans;
  }
  return false;
}

// A draw whose every pixel is the same: moved within its bounds it gives
// the same pixels.
bool uniform(const drawRecord& a) {
  return a.mat == materialType::color && a.clip == clipType::none;
}

int64_t area(image::Rectangle r) { return r.Empty() ? 0 : int64_t(r.Dx()) * int64_t(r.Dy()); }

// The bounds of a less r.
image::Rectangle less(image::Rectangle a, image::Rectangle r) {
  image::Rectangle in = a.Intersect(r);
  if (in.Empty()) return a;
  if (in == a) return {};
  if (in.Min.X == a.Min.X && in.Max.X == a.Max.X) {
    if (in.Min.Y == a.Min.Y) return {{a.Min.X, in.Max.Y}, a.Max};
    if (in.Max.Y == a.Max.Y) return {a.Min, {a.Max.X, in.Min.Y}};
  }
  if (in.Min.Y == a.Min.Y && in.Max.Y == a.Max.Y) {
    if (in.Min.X == a.Min.X) return {{in.Max.X, a.Min.Y}, a.Max};
    if (in.Max.X == a.Max.X) return {a.Min, {in.Min.X, a.Max.Y}};
  }
  return a;
}

// How draws of cur pair with draws of prev in a scroll by `by`: moved
// pairs give the same pixels moved, still pairs the same pixels in place.
enum class pairing : uint8_t { none, moved, still };

// The pairs of a scroll between the draws of the two frames. The first
// head draws and the last tail of both frames are the same in place; the
// draws between them, cur's [head, m - tail) and prev's [head, n - tail),
// are paired by the steps below.
struct scrollPairs {
  size_t head, tail;
  size_t n, m;               // The draws of prev and cur.
  std::vector<int> curPair;  // The prev draw a cur draw pairs with, -1 for none.
  std::vector<pairing> curKind, prevKind;

  scrollPairs(size_t n, size_t m, size_t head, size_t tail)
      : head(head), tail(tail), n(n), m(m), curPair(m, -1), curKind(m), prevKind(n) {
    for (size_t i = 0; i < head; i++) pair(i, i, pairing::still);
    for (size_t k = 0; k < tail; k++) pair(m - 1 - k, n - 1 - k, pairing::still);
  }
  void pair(size_t i, size_t j, pairing kind) {
    curPair[i] = int(j);
    curKind[i] = prevKind[j] = kind;
  }
};

struct scrollPlan {
  frameDamage d;
  int64_t cost = 0;
  int moved = 0;  // Draws that moved.
};

// Fewer draws moving together are no scroll.
constexpr int kMinMoved = 3;

// Moved pairs first, in order: each cur draw takes the first prev draw
// after the last one taken that it matches moved.
void pairMoved(const frameRecord& prev, const frameRecord& cur, image::Point by, scrollPairs& s) {
  size_t next = s.head;
  for (size_t i = s.head; i < s.m - s.tail; i++) {
    for (size_t j = next; j < s.n - s.tail; j++) {
      if (cur.movedDraw(i, prev, j, by)) {
        s.pair(i, j, pairing::moved);
        next = j + 1;
        break;
      }
    }
  }
}

// Then draws left over between two moved pairs that are the same in place
// (a frame or a line that does not scroll).
void pairStill(const frameRecord& prev, const frameRecord& cur, scrollPairs& s) {
  size_t pj = s.head;
  for (size_t i = s.head; i < s.m - s.tail;) {
    if (s.curKind[i] == pairing::moved) {
      pj = size_t(s.curPair[i]) + 1;
      i++;
      continue;
    }
    size_t end = i;
    while (end < s.m - s.tail && s.curKind[end] != pairing::moved) end++;
    size_t pend = end < s.m - s.tail ? size_t(s.curPair[end]) : s.n - s.tail;
    for (; i < end; i++) {
      for (size_t j = pj; j < pend; j++) {
        if (s.prevKind[j] == pairing::none && cur.sameDraw(i, prev, j)) {
          s.pair(i, j, pairing::still);
          pj = j + 1;
          break;
        }
      }
    }
  }
}

// The pixels that move: the bounds of the moved draws, where they lie in the
// viewport vp both before the move and after it. Counts the moved draws.
image::Rectangle moveArea(const frameRecord& cur, const scrollPairs& s, image::Rectangle vp,
                          image::Point by, int& moved) {
  image::Rectangle r;
  for (size_t i = 0; i < s.m; i++) {
    if (s.curKind[i] == pairing::moved) r = r.Union(cur.draws[i].bounds), moved++;
  }
  return r.Intersect(vp).Intersect(vp.Add(by));
}

// What of cur's draws the move of r does not give: all of an unpaired
// draw, a moved one outside r, a still one where r brings other pixels.
void redrawCur(const frameRecord& cur, const scrollPairs& s, image::Rectangle r, image::Point by,
               std::vector<image::Rectangle>& out) {
  for (size_t i = 0; i < s.m; i++) {
    image::Rectangle a = cur.draws[i].bounds;
    switch (s.curKind[i]) {
      case pairing::none:
        out.push_back(a);
        break;
      case pairing::moved:
        out.push_back(less(a, r));
        break;
      case pairing::still:
        // Inside r the pixels come from `by` away: a uniform fill is right
        // where it covers both places, anything else nowhere.
        if (uniform(cur.draws[i])) {
          out.push_back(less(a.Intersect(r), a.Add(by)));
          out.push_back(less(a.Add(by).Intersect(r), a));
        } else {
          out.push_back(a.Intersect(r));
          out.push_back(a.Add(by).Intersect(r));
        }
        break;
    }
  }
}

// What prev's draws leave that cur's do not cover: an unpaired draw where
// it was and where r moves it to, a moved one where it stays outside r.
void redrawPrev(const frameRecord& prev, const scrollPairs& s, image::Rectangle r, image::Point by,
                std::vector<image::Rectangle>& out) {
  for (size_t j = 0; j < s.n; j++) {
    image::Rectangle b = prev.draws[j].bounds;
    switch (s.prevKind[j]) {
      case pairing::none:
        out.push_back(b.Add(by).Intersect(r));
        out.push_back(less(b, r));
        break;
      case pairing::moved:
        out.push_back(less(b, r));
        break;
      case pairing::still:
        break;  // Seen from its cur pair.
    }
  }
}

// The damage of a scroll by `by`, where the draws before head and after the
// last tail of both frames are the same in place: the draws paired, the
// pixels that move, what must be drawn again. Costs the pixels drawn again
// plus an eighth of those moved (a copy, through a scratch target).
scrollPlan planScroll(const frameRecord& prev, const frameRecord& cur, size_t head, size_t tail,
                      image::Point by) {
  scrollPairs s(prev.draws.size(), cur.draws.size(), head, tail);
  pairMoved(prev, cur, by, s);
  pairStill(prev, cur, s);
  const image::Rectangle vp{{0, 0}, cur.viewport};
  scrollPlan p;
  const image::Rectangle r = moveArea(cur, s, vp, by, p.moved);
  if (r.Empty()) return p;
  std::vector<image::Rectangle>& out = p.d.rects;
  redrawCur(cur, s, r, by, out);
  redrawPrev(prev, s, r, by, out);
  for (image::Rectangle& q : out) q = q.Intersect(vp);
  mergeRects(out, kMaxDamageRects);
  p.d.move = r;
  p.d.by = by;
  for (const image::Rectangle& q : out) p.cost += area(q);
  p.cost += area(r) / 8;
  return p;
}

// The offset that most of a sample of cur's changed draws moved by from
// prev's, {0, 0} for none.
image::Point findScroll(const frameRecord& prev, const frameRecord& cur, size_t head, size_t tail) {
  size_t n = prev.draws.size(), m = cur.draws.size();
  constexpr size_t kSamples = 24;
  std::vector<std::pair<image::Point, int>> votes;
  size_t count = m - tail - head;
  size_t step = std::max<size_t>(1, count / kSamples);
  for (size_t i = head; i < m - tail; i += step) {
    const drawRecord& a = cur.draws[i];
    for (size_t j = head; j < n - tail; j++) {
      const drawRecord& b = prev.draws[j];
      if (a.bounds.Size() != b.bounds.Size() || a.bounds == b.bounds) continue;
      image::Point by = a.bounds.Min.Sub(b.bounds.Min);
      if (!cur.movedDraw(i, prev, j, by)) continue;
      auto it =
          std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == by; });
      if (it == votes.end()) {
        votes.push_back({by, 1});
      } else {
        it->second++;
      }
    }
  }
  image::Point best;
  int most = 0;
  for (const auto& [by, c] : votes) {
    if (c > most) best = by, most = c;
  }
  return best;
}

}  // namespace

bool frameRecord::sameDraw(size_t i, const frameRecord& o, size_t j) const {
  const drawRecord& a = draws[i];
  const drawRecord& b = o.draws[j];
  if (a.bounds != b.bounds || !sameLook(a, b)) return false;
  return std::equal(chains.begin() + a.chainStart, chains.begin() + a.chainStart + a.chainLen,
                    o.chains.begin() + b.chainStart);
}

bool frameRecord::movedDraw(size_t i, const frameRecord& o, size_t j, image::Point by) const {
  const drawRecord& a = draws[i];
  const drawRecord& b = o.draws[j];
  if (a.bounds != b.bounds.Add(by) || !sameLook(a, b)) return false;
  Point off{float(by.X), float(by.Y)};
  for (uint32_t k = 0; k < a.chainLen; k++) {
    const coverageRecord& p = chains[a.chainStart + k];
    const coverageRecord& q = o.chains[b.chainStart + k];
    if (p.key != q.key || p.pos != q.pos || p.generation != q.generation ||
        p.clip != q.clip.Add(by) || p.off != q.off.Add(off)) {
      return false;
    }
  }
  return true;
}

image::Rectangle frameDamage::bounds() const {
  image::Rectangle b = move;
  for (const image::Rectangle& r : rects) b = b.Union(r);
  return b;
}

void mergeRects(std::vector<image::Rectangle>& rects, size_t max) {
  std::erase_if(rects, [](const image::Rectangle& r) { return r.Empty(); });
  // First the pairs whose union costs no more than the two (one inside the
  // other, or neighbours along a whole side), then the cheapest until few
  // enough remain.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects.size(); i++) {
      for (size_t j = i + 1; j < rects.size(); j++) {
        image::Rectangle u = rects[i].Union(rects[j]);
        if (area(u) <= area(rects[i]) + area(rects[j]) - area(rects[i].Intersect(rects[j]))) {
          rects[i] = u;
          rects[j] = rects.back();
          rects.pop_back();
          merged = true;
          j = i;
        }
      }
    }
  }
  while (rects.size() > max) {
    size_t bi = 0, bj = 1;
    int64_t best = INT64_MAX;
    for (size_t i = 0; i < rects.size(); i++) {
      for (size_t j = i + 1; j < rects.size(); j++) {
        int64_t extra = area(rects[i].Union(rects[j])) - area(rects[i]) - area(rects[j]);
        if (extra < best) best = extra, bi = i, bj = j;
      }
    }
    rects[bi] = rects[bi].Union(rects[bj]);
    rects[bj] = rects.back();
    rects.pop_back();
  }
}

std::optional<frameDamage> damage(const frameRecord& prev, const frameRecord& cur, bool canMove) {
  if (prev.opaqueToDiff || cur.opaqueToDiff || prev.viewport != cur.viewport ||
      prev.framebuffer != cur.framebuffer || !prev.clear || !cur.clear ||
      prev.clearColor != cur.clearColor) {
    return std::nullopt;
  }
  size_t n = prev.draws.size(), m = cur.draws.size();
  size_t head = 0;
  while (head < n && head < m && cur.sameDraw(head, prev, head)) head++;
  size_t tail = 0;
  while (tail < n - head && tail < m - head && cur.sameDraw(m - 1 - tail, prev, n - 1 - tail)) {
    tail++;
  }
  image::Rectangle d;
  for (size_t i = head; i < n - tail; i++) d = d.Union(prev.draws[i].bounds);
  for (size_t i = head; i < m - tail; i++) d = d.Union(cur.draws[i].bounds);
  d = d.Intersect({{0, 0}, cur.viewport});
  frameDamage whole;
  if (!d.Empty()) whole.rects.push_back(d);
  if (!canMove || d.Empty()) return whole;
  image::Point by = findScroll(prev, cur, head, tail);
  if (by == image::Point{}) return whole;
  scrollPlan p = planScroll(prev, cur, head, tail, by);
  // Worth it only when it saves much: a row whose colour moved to its
  // neighbour is no scroll.
  if (p.d.move.Empty() || p.moved < kMinMoved || p.cost * 4 >= area(d) * 3) return whole;
  return p.d;
}

void recordDraws(gpu::drawOps& d, const keptCoverage& kept, frameRecord& r) {
  uint64_t keptGeneration = kept.generation();
  r.viewport = d.viewport;
  r.clear = d.clear;
  r.clearColor = d.clearColor;
  r.opaqueToDiff = !d.layers.empty();
  for (const imageOp& img : d.imageOps) {
    drawRecord& w = r.draws.emplace_back();
    const material& m = img.material;
    w.bounds = img.clip;
    w.mat = m.material;
    w.color = m.color;
    w.color1 = m.color1;
    w.color2 = m.color2;
    w.opacity = m.opacity;
    w.uvTrans = m.uvTrans;
    w.image = m.data.handle.ID;
    w.filter = m.data.filter;
    w.clip = img.clipType;
    w.chainStart = uint32_t(r.chains.size());
    switch (img.clipType) {
      case clipType::none:
        break;
      case clipType::path:
        w.coverPos = img.place.Pos;
        w.fresh = !keptCoverage::holds(img.place);
        break;
      case clipType::intersection:
        w.fresh = true;
        break;
    }
    for (int q = img.path; q != -1 && !w.fresh; q = d.op(q).parent) {
      const pathOp& p = d.op(q);
      if (!p.path) continue;
      if (!keptCoverage::holds(p.place)) {
        w.fresh = true;
        break;
      }
      r.chains.push_back({p.pathKey, p.off, p.clip, p.place.Pos, keptGeneration});
    }
    w.chainLen = uint32_t(r.chains.size()) - w.chainStart;
  }
}

}  // namespace toolkit::gpu
