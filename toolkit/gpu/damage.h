// What a frame changed: the renderer keeps a record of every draw of the last
// frame drawn into a framebuffer that keeps its pixels across frames, and
// compares the next frame's draws with it. The draws before the first
// difference and after the last one are the same in both frames, so a pixel
// that no differing draw (of either frame) touches comes out as it was; the
// union of the differing draws' pixel bounds is all that must be drawn again.
//
// A scroll shows as a run of draws that match the last frame's moved by one
// whole-pixel offset: their pixels are copied from where they were, and
// only what came into view, what went out of it and whatever else changed is
// drawn again (see frameDamage).
//
// A record holds everything a draw's pixels depend on: its pixel bounds, its
// material (colours, opacity, texture coordinates, the image's handle and
// filter: an image's texture is uploaded once and never changes), and where
// its clip coverage comes from. Coverage is the same only when read from the
// same place of the page that keeps paths' coverage across frames, stencilled
// in the same generation of that page; coverage rendered in this frame (the
// frame's own stencil pages, intersections) never counts as unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "toolkit/image/image.h"
#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/draw.h"
#include "toolkit/gpu/kept.h"

namespace toolkit::gpu {

// One path of a draw's clip chain, read from the kept coverage page.
struct coverageRecord {
  opKey key;
  Point off;
  image::Rectangle clip;
  image::Point pos;     // In the kept page.
  uint64_t generation;  // Of the kept page's contents.
  friend bool operator==(const coverageRecord&, const coverageRecord&) = default;
};

struct drawRecord {
  image::Rectangle bounds;
  materialType mat = materialType::color;
  RGBA color, color1, color2;
  float opacity = 1;
  Affine2D uvTrans;
  uint64_t image = 0;  // The image handle, 0 for none.
  uint8_t filter = 0;
  clipType clip = clipType::none;
  image::Point coverPos;  // In the kept page, for clip type path.
  // The chain's coverage records: a range of the frame's list.
  uint32_t chainStart = 0, chainLen = 0;
  // Coverage rendered in this frame: equal to no other draw.
  bool fresh = false;
};

// The draws of one frame and what they were drawn over.
struct frameRecord {
  std::vector<drawRecord> draws;
  std::vector<coverageRecord> chains;
  image::Point viewport;
  uint32_t framebuffer = 0;
  bool clear = false;
  RGBA clearColor;
  // Set when anything outside the draws decides pixels (opacity layers):
  // such a frame is compared with nothing.
  bool opaqueToDiff = false;

  // Empties the lists (keeping their storage).
  void reset();
  bool sameDraw(size_t i, const frameRecord& o, size_t j) const;
  // Whether draw i gives at p + by the pixels draw j of o gave at p.
  bool movedDraw(size_t i, const frameRecord& o, size_t j, image::Point by) const;
};

// What a frame does to the last frame's pixels to make its own: first the
// pixels of the rectangle move - by are copied to move (when move is not
// empty), then each of rects is cleared and every draw that meets it drawn
// again, cut to it. Pixels outside move and rects stay as they were.
// Rectangles are in pixels of the viewport, y down.
struct frameDamage {
  image::Rectangle move;
  image::Point by;
  std::vector<image::Rectangle> rects;

  bool empty() const { return move.Empty() && rects.empty(); }
  // The bounds of every pixel that changes.
  image::Rectangle bounds() const;
  friend bool operator==(const frameDamage&, const frameDamage&) = default;
};

// At most this many rectangles are drawn again; more are merged.
inline constexpr size_t kMaxDamageRects = 6;

// What turns prev's pixels into cur's: empty when nothing changed; nullopt
// when everything must be drawn (different viewport, framebuffer or clear,
// or a frame that cannot be compared). With canMove, a scroll may move
// pixels; without, the damage is one rectangle, the union of the draws
// that differ.
std::optional<frameDamage> damage(const frameRecord& prev, const frameRecord& cur, bool canMove);

// Merges rects until at most max remain, preferring the pairs whose union
// adds the least area; empty rectangles are dropped.
void mergeRects(std::vector<image::Rectangle>& rects, size_t max);

// Records the draws of the frame decoded in d into r (after r.reset()),
// once its coverage has been placed (stencil and intersection packing) and
// before opacity layers replace their draws; coverage read from kept
// counts as unchanged (see kept.h).
void recordDraws(gpu::drawOps& d, const keptCoverage& kept, frameRecord& r);

}  // namespace toolkit::gpu
