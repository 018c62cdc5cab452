// Operation decoding: one walk of a frame's operation list turns it into draw
// work: the image operations (one per visible paint, with its pixel bounds,
// material and clip chain), the clip paths that need coverage, and the
// opacity layers.
//
// Lifetimes: everything here is valid for one frame, from collect to the end
// of Frame. Clip records live in a pool that is emptied at the next collect;
// they refer to each other, and image operations refer to them, by position
// in the pool, so growing the pool moves nothing that is referred to. Path
// vertices are ranges of the frame's vertex scratch. Images are borrowed from
// the operation list, which must not be reset before the frame is drawn.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/gpu/cache.h"
#include "toolkit/gpu/pack.h"
#include "toolkit/gpu/path.h"
#include "toolkit/internal/f32color/rgba.h"
#include "toolkit/internal/ops/ops.h"

namespace toolkit::gpu {

using toolkit::internal::f32color::RGBA;

enum class materialType : uint8_t { color = 0, linearGradient = 1, texture = 2 };

// How a paint's coverage is obtained.
enum class clipType : uint8_t {
  none = 0,          // A plain rectangle.
  path = 1,          // From the stencil atlas: one path in the chain.
  intersection = 2,  // From the intersection atlas: two or more.
};

struct imageOpData {
  const image::RGBA* src = nullptr;  // Borrowed from the operation list.
  ops::ImageHandle handle;
  uint8_t filter = 0;
  bool empty() const { return src == nullptr; }
};

struct material {
  materialType material = materialType::color;
  bool opaque = false;
  // Linear, premultiplied.
  RGBA color, color1, color2;
  float opacity = 1;
  imageOpData data;
  driver::Texture* tex = nullptr;  // Set before drawing; owned by a cache or atlas.
  // Maps the unit square of the drawn rectangle to texture or gradient
  // coordinates.
  Affine2D uvTrans;
};

// One clip area of a frame.
struct pathOp {
  Point off;  // Integer part of the clip transform's translation.
  // The chain up to and including this record is axis-aligned rectangles.
  bool rect = false;
  // The pixel area to render the path for: grown to every paint under it.
  image::Rectangle clip;
  frect bounds;     // After the transform, before off.
  frect intersect;  // bounds + off, intersected with the parent's.
  opKey pathKey;
  bool path = false;  // Carries geometry to render.
  // The geometry's vertices: a range of the frame's vertex scratch.
  size_t vertsOff = 0, vertsLen = 0;
  int parent = -1;  // Pool position of the enclosing clip.
  placement place;  // In the stencil atlas.
  // The coverage at place is in the kept page already: not stencilled.
  bool kept = false;
};

// One paint to draw.
struct imageOp {
  int path = -1;  // Pool position of the innermost clip.
  image::Rectangle clip;
  gpu::material material;
  gpu::clipType clipType = clipType::none;
  placement place;  // In the stencil or intersection atlas.
  // The number of following operations this one stands for (an opacity
  // layer drawn into a texture).
  int layerOps = 0;
};

struct opacityLayer {
  float opacity = 1;
  int parent = -1;
  int depth = 0;
  int opStart = 0, opEnd = 0;
  image::Rectangle clip;
  placement place;
};

// The walking state.
struct drawState {
  Affine2D transform;
  int clipPath = -1;
  materialType paintKind = materialType::color;
  imageOpData image;
  image::NRGBA color{0, 0, 0, 255};
  Point stop1, stop2;
  image::NRGBA color1, color2;

  material materialFor(frect b, Point off, const Affine2D& partial, image::Rectangle clip) const;
};

// The result of boundsForTransformedRect.
struct transformedRect {
  bool hasVerts = false;
  size_t vertsOff = 0, vertsLen = 0;
  frect bounds;
  Affine2D partial;
};

class drawOps {
 public:
  ops::Reader reader;
  std::vector<Affine2D> states;  // Saved-transform slots; kept across frames.
  std::vector<Affine2D> transStack;
  std::vector<opacityLayer> layers;
  std::vector<int> opacityStack;
  std::vector<uint8_t> vertCache;
  image::Point viewport;
  bool clear = false;
  RGBA clearColor;
  std::vector<imageOp> imageOps;
  std::vector<int> pathOps;         // Pool positions of records with geometry.
  std::vector<pathOp> pathOpCache;  // The pool.
  quadSplitter qs;
  opCache* pathCache = nullptr;
  std::vector<uint8_t> repeatedFills;  // dropRepeatedFills' marks.

  // Empties the frame's lists (keeping storage); keeps states, clear and
  // clearColor.
  void reset(image::Point viewport);
  // Walks the list (nullptr: an empty one).
  void collect(const ops::Ops* o, image::Point viewport);
  void save(uint32_t slot, const Affine2D& t);
  // Gives every path of the frame its vertex buffer.
  void buildPaths(driver::Device& d);
  // Drops the fills that would write the pixels they cover as they already
  // are (a list's white rows on its white background): opaque colour
  // rectangles without clip coverage whose whole area was last written,
  // by an earlier such fill or by the clear, with the same colour. Frames
  // with opacity layers are left as they are.
  void dropRepeatedFills();

  pathOp& op(int i) { return pathOpCache[size_t(i)]; }
  std::span<const uint8_t> verts(const pathOp& p) const {
    return std::span<const uint8_t>(vertCache).subspan(p.vertsOff, p.vertsLen);
  }

  // Appends the four-segment path of r under t to vertCache (nothing when t
  // is the identity) and gives its bounds and the partial transform that
  // maps the unit square onto the corners, normalised to the bounds.
  transformedRect boundsForTransformedRect(frect r, const Affine2D& t);

 private:
  void collectOps(frect view);
  int newPathOp();
  void addClipPath(drawState& s, bool hasVerts, size_t vOff, size_t vLen, const opKey& key,
                   frect bounds, Point off);
  void clip(drawState& state, const ops::Key& key, std::span<const uint8_t> data, opKey pendingKey,
            std::span<const uint8_t> pendingData);
  void paint(drawState& state, const ops::Key& key, frect view);
};

// t without the integer part of its translation, and that integer part.
std::pair<Affine2D, Point> transformOffset(const Affine2D& t);
// Scale and offset mapping the unit square onto r inside a texture of size.
std::pair<Point, Point> texSpaceTransform(frect r, image::Point size);
Affine2D gradientSpaceTransform(image::Rectangle clip, Point off, Point stop1, Point stop2);
// Grows the clip of p and of every enclosing clip to cover area.
void expandPathOp(std::vector<pathOp>& pool, int p, image::Rectangle area);

}  // namespace toolkit::gpu
