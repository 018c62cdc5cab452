// What a frame changed: the renderer keeps a record of every draw of the last
// frame drawn into a framebuffer that keeps its pixels across frames, and
// compares the next frame's draws with it. The draws before the first
// difference and after the last one are the same in both frames, so a pixel
// that no differing draw (of either frame) touches comes out as it was; the
// union of the differing draws' pixel bounds is all that must be drawn again.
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

#include "toolkit/f32/image.h"
#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/draw.h"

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
};

// The area of cur that differs from prev, in pixels of the viewport, y
// down: empty when nothing changed; nullopt when everything must be drawn
// (different viewport, framebuffer or clear, or a frame that cannot be
// compared).
std::optional<image::Rectangle> damage(const frameRecord& prev, const frameRecord& cur);

// Records the draws of the frame decoded in d into r (after r.reset()),
// once its coverage has been placed (stencil and intersection packing) and
// before opacity layers replace their draws. keptGeneration is that of the
// kept coverage page.
void recordDraws(gpu::drawOps& d, uint64_t keptGeneration, frameRecord& r);

}  // namespace toolkit::gpu
