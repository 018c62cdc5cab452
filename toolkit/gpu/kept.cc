/*
 * Keeps keyed paths' coverage in one page texture across frames. place reuses a stored position
 * when a path's area lies inside its stored area, otherwise takes packer space, and restarts the
 * page once when it fills. beginDraw creates the texture and hands out the clear flag once.
 */
#include "toolkit/gpu/kept.h"

#include <utility>

namespace toolkit::gpu {

namespace {

image::Point wholePixels(Point off) { return {int(off.X), int(off.Y)}; }

}  // namespace

void keptCoverage::place(gpu::drawOps& d) {
  if (space_.sizes.empty()) reset();
  bool fresh = clear_;
  for (bool full = true; full;) {
    full = false;
    for (int i : d.pathOps) {
      pathOp& p = d.op(i);
      p.kept = false;
      p.place = {};
      if (p.pathKey.contentLen == 0) continue;
      image::Rectangle area = p.clip.Sub(wholePixels(p.off));
      auto it = index_.find(p.pathKey);
      // The union test means the new area lies inside the stored one. For example, a stored area
      // (0,0)-(20,20) at position (100,100) and a new area (5,5)-(15,15) give position (105,105).
      if (it != index_.end() && it->second.area.Union(area) == it->second.area) {
        p.place = {kPage, it->second.pos.Add(area.Min.Sub(it->second.area.Min))};
        p.kept = true;
        continue;
      }
      auto at = index_.size() < kMaxPaths ? space_.tryAdd(area.Size()) : std::nullopt;
      if (!at) {
        // When the page is already being cleared this frame, restarting cannot free more room, so
        // the path is left unplaced; otherwise the whole list is redone on an empty page.
        if (fresh) continue;
        full = true;
        break;
      }
      index_[p.pathKey] = {area, at->Pos};
      p.place = {kPage, at->Pos};
    }
    if (full) {
      reset();
      fresh = true;
    }
  }
}

bool keptCoverage::beginDraw(driver::Device& dev) {
  if (!page_.tex) {
    page_.size = {pageSize, pageSize};
    page_.tex = dev.NewTexture(driver::TextureFormat::Float, page_.size.X, page_.size.Y,
                               driver::TextureFilter::Nearest, driver::TextureFilter::Nearest,
                               driver::BindingTexture | driver::BindingFramebuffer)
                    .value();
    clear_ = true;
    generation_++;
  }
  return std::exchange(clear_, false);
}

void keptCoverage::reset() {
  index_.clear();
  space_.clear();
  space_.maxDims = {pageSize, pageSize};
  space_.newPage();
  clear_ = true;
  generation_++;
}

void keptCoverage::release() {
  page_.tex.reset();
  reset();
}

}  // namespace toolkit::gpu
