// The page that holds paths' coverage from frame to frame, and the rule that
// decides when coverage read from it is the same as a frame ago.
//
// A path named by its content (its key) is stencilled once into the page
// and sampled there by every later frame that draws it at the same fraction
// of a pixel, moved by whole pixels or not: text and shapes of a list that
// scrolls. Each entry is the area of the path's own pixel grid (the clip
// less the whole-pixel offset) that was stencilled at its position. Space is
// taken from the page and never given back; when the page is full it is
// cleared and refilled with what the frame needs, and its generation counts
// up. Coverage read from one position of the page in one generation is the
// same from frame to frame: the damage tracker compares draws by that, and
// by nothing else of the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "toolkit/image/image.h"
#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/draw.h"
#include "toolkit/gpu/pack.h"

namespace toolkit::gpu {

// One render target of an atlas, or the kept page.
struct FBO {
  image::Point size;
  std::unique_ptr<driver::Texture> tex;
};

class keptCoverage {
 public:
  // The page index that stands for the kept page in placements.
  static constexpr int kPage = -1;
  static constexpr size_t kMaxPaths = 8192;

  // Whether coverage placed at p is read from the kept page.
  static bool holds(const placement& p) { return p.Idx == kPage; }

  // Places the frame's paths (d.pathOps, each with a non-empty clip) that
  // have a key: found in the page (kept set: not stencilled again), or given
  // space there. When the page has no more room it starts again empty, once
  // a frame, with this frame's paths; what still does not fit, and paths
  // without a key, are left with place {} and kept false, for the frame's
  // own pages.
  void place(gpu::drawOps& d);
  // Makes the page's texture when there is none; whether its contents must
  // be cleared before this frame's paths are drawn into it (the flag is
  // taken: the next call says false until the page starts again).
  bool beginDraw(driver::Device& dev);
  // Forgets every path; the page is cleared when next drawn into.
  void reset();
  // Drops the texture and every path.
  void release();

  uint64_t generation() const { return generation_; }
  size_t paths() const { return index_.size(); }
  const FBO& page() const { return page_; }

  int pageSize = 1024;  // Each way; set before the first frame.

 private:
  struct entry {
    image::Rectangle area;
    image::Point pos;
  };
  FBO page_;
  packer space_;
  std::unordered_map<opKey, entry, opKeyHash> index_;
  bool clear_ = true;  // The page must be cleared before it is drawn into.
  // Counts the page's clears.
  uint64_t generation_ = 0;
};

}  // namespace toolkit::gpu
