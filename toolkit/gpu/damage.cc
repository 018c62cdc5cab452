#include "toolkit/gpu/damage.h"

#include <algorithm>

#include "toolkit/gpu/renderer.h"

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

bool frameRecord::sameDraw(size_t i, const frameRecord& o, size_t j) const {
  const drawRecord& a = draws[i];
  const drawRecord& b = o.draws[j];
  if (a.fresh || b.fresh) return false;
  if (a.bounds != b.bounds || a.mat != b.mat || a.opacity != b.opacity || a.clip != b.clip ||
      a.coverPos != b.coverPos || a.chainLen != b.chainLen) {
    return false;
  }
  switch (a.mat) {
    case materialType::color:
      if (a.color != b.color) return false;
      break;
    case materialType::linearGradient:
      if (a.color1 != b.color1 || a.color2 != b.color2 || a.uvTrans != b.uvTrans) return false;
      break;
    case materialType::texture:
      if (a.image != b.image || a.filter != b.filter || a.uvTrans != b.uvTrans) return false;
      break;
  }
  return std::equal(chains.begin() + a.chainStart, chains.begin() + a.chainStart + a.chainLen,
                    o.chains.begin() + b.chainStart);
}

std::optional<image::Rectangle> damage(const frameRecord& prev, const frameRecord& cur) {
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
  return d.Intersect({{0, 0}, cur.viewport});
}

void recordDraws(gpu::drawOps& d, uint64_t keptGeneration, frameRecord& r) {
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
        w.fresh = img.place.Idx != stenciler::kKeptPage;
        break;
      case clipType::intersection:
        w.fresh = true;
        break;
    }
    for (int q = img.path; q != -1 && !w.fresh; q = d.op(q).parent) {
      const pathOp& p = d.op(q);
      if (!p.path) continue;
      if (p.place.Idx != stenciler::kKeptPage) {
        w.fresh = true;
        break;
      }
      r.chains.push_back({p.pathKey, p.off, p.clip, p.place.Pos, keptGeneration});
    }
    w.chainLen = uint32_t(r.chains.size()) - w.chainStart;
  }
}

}  // namespace toolkit::gpu
