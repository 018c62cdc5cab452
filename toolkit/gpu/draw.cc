#include "toolkit/gpu/draw.h"

#include <cmath>
#include <limits>

#include "base/error.h"

namespace toolkit::gpu {

namespace f32color = toolkit::internal::f32color;
using toolkit::internal::f32::FPt;
using toolkit::internal::f32::FRect;

namespace {

// The rectangle a colour or gradient paint covers before clipping: larger
// than any viewport.
constexpr float kInfinitePaint = 1e6f;

frect emptyBounds() {
  const float m = std::numeric_limits<float>::max();
  return {{m, m}, {-m, -m}};
}

void include(frect& b, Point p) {
  b.Min.X = std::min(b.Min.X, p.X);
  b.Min.Y = std::min(b.Min.Y, p.Y);
  b.Max.X = std::max(b.Max.X, p.X);
  b.Max.Y = std::max(b.Max.Y, p.Y);
}

Point mid(Point a, Point b) { return a.Add(b).Mul(0.5f); }

// Whether a paint's rectangle, moved by t (whose linear part is the
// identity) to the bounds b, covers every pixel of clip whole. Its own clip
// path would then give every pixel the coverage 1 and change nothing: a
// colour moved by a fraction of a pixel, as text often is, paints through
// its other clips alone.
bool coversPixels(const Affine2D& t, frect b, image::Rectangle clip) {
  float sx, hx, ox, hy, sy, oy;
  t.Elems(sx, hx, ox, hy, sy, oy);
  if (sx != 1 || hx != 0 || hy != 0 || sy != 1) return false;
  return b.Min.X <= float(clip.Min.X) && b.Min.Y <= float(clip.Min.Y) &&
         b.Max.X >= float(clip.Max.X) && b.Max.Y >= float(clip.Max.Y);
}

}  // namespace

std::pair<Affine2D, Point> transformOffset(const Affine2D& t) {
  float sx, hx, ox, hy, sy, oy;
  t.Elems(sx, hx, ox, hy, sy, oy);
  float ix, iy;
  float fx = std::modf(ox, &ix);
  float fy = std::modf(oy, &iy);
  return {f32::NewAffine2D(sx, hx, fx, hy, sy, fy), {ix, iy}};
}

std::pair<Point, Point> texSpaceTransform(frect r, image::Point size) {
  Point s = FPt(size);
  return {{r.Dx() / s.X, r.Dy() / s.Y}, {r.Min.X / s.X, r.Min.Y / s.Y}};
}

Affine2D gradientSpaceTransform(image::Rectangle clip, Point off, Point stop1, Point stop2) {
  Point d = stop2.Sub(stop1);
  float inv = 1 / std::sqrt(d.X * d.X + d.Y * d.Y);
  float angle = float(std::atan2(-double(d.Y), double(d.X)));
  return Affine2D()
      .Scale({}, {float(clip.Dx()), float(clip.Dy())})
      .Offset(FPt(clip.Min).Sub(off))
      .Offset(stop1.Mul(-1))
      .Rotate({}, angle)
      .Scale({}, {inv, inv});
}

void expandPathOp(std::vector<pathOp>& pool, int p, image::Rectangle area) {
  for (int i = p; i != -1; i = pool[size_t(i)].parent) {
    pathOp& q = pool[size_t(i)];
    if (!q.clip.Empty()) area = area.Union(q.clip);
    q.clip = area;
  }
}

material drawState::materialFor(frect b, Point off, const Affine2D& partial,
                                image::Rectangle clip) const {
  material m;
  switch (paintKind) {
    case materialType::color:
      m.material = materialType::color;
      m.color = f32color::LinearFromSRGB(color);
      m.opaque = m.color.A == 1;
      break;
    case materialType::linearGradient:
      m.material = materialType::linearGradient;
      m.color1 = f32color::LinearFromSRGB(color1);
      m.color2 = f32color::LinearFromSRGB(color2);
      m.opaque = m.color1.A == 1 && m.color2.A == 1;
      if (stop1 == stop2) {
        // No direction to measure along: every point takes the first colour
        // (gradient coordinate 0).
        m.uvTrans = f32::NewAffine2D(0, 0, 0, 0, 0, 0);
      } else {
        m.uvTrans = partial.Mul(gradientSpaceTransform(clip, off, stop1, stop2));
      }
      break;
    case materialType::texture: {
      m.material = materialType::texture;
      image::Rectangle d = b.Add(off).Round();
      image::Point sz = image.src->Rect.Size();
      Point s = FPt(sz);
      frect r{{0, 0}, s};
      // The part of the image that the clip lets through.
      float dx = float(d.Dx()), dy = float(d.Dy());
      r.Min.X += float(clip.Min.X - d.Min.X) * s.X / dx;
      r.Max.X -= float(d.Max.X - clip.Max.X) * s.X / dx;
      r.Min.Y += float(clip.Min.Y - d.Min.Y) * s.Y / dy;
      r.Max.Y -= float(d.Max.Y - clip.Max.Y) * s.Y / dy;
      auto [scale, offset] = texSpaceTransform(r, sz);
      m.uvTrans = partial.Mul(Affine2D().Scale({}, scale).Offset(offset));
      m.data = image;
      break;
    }
  }
  return m;
}

void drawOps::reset(image::Point vp) {
  viewport = vp;
  imageOps.clear();
  pathOps.clear();
  pathOpCache.clear();
  vertCache.clear();
  transStack.clear();
  layers.clear();
  opacityStack.clear();
}

namespace {

// A rectangle of one opaque colour, whatever it is drawn over: its pixels
// are that colour's, bit for bit, as every fill of the colour writes them.
bool isOpaqueFill(const std::vector<pathOp>& pool, const imageOp& img) {
  const material& m = img.material;
  if (m.material != materialType::color || !m.opaque || m.opacity != 1) return false;
  for (int q = img.path; q != -1; q = pool[size_t(q)].parent) {
    if (pool[size_t(q)].path) return false;
  }
  return true;
}

// Channels of exactly 0 or 1 encode to 0 or 255 in any sRGB conversion: a
// clear and a fill of such a colour write the same bytes.
bool encodesExactly(const RGBA& c) {
  for (float v : {c.R, c.G, c.B, c.A}) {
    if (v != 0 && v != 1) return false;
  }
  return true;
}

}  // namespace

void drawOps::dropRepeatedFills() {
  if (!layers.empty()) return;
  // How far back to look for what a fill is drawn over; beyond it the fill
  // is kept.
  constexpr size_t kMaxLookBack = 256;
  repeatedFills.assign(imageOps.size(), 0);
  bool any = false;
  for (size_t j = 0; j < imageOps.size(); j++) {
    const imageOp& img = imageOps[j];
    if (!isOpaqueFill(pathOpCache, img)) continue;
    // The draws before j, kept or dropped alike, describe the pixels: a
    // dropped fill found them in its colour already.
    size_t i = j, steps = 0;
    while (i > 0 && steps < kMaxLookBack && !imageOps[i - 1].clip.Overlaps(img.clip)) {
      i--;
      steps++;
    }
    bool repeated = false;
    if (i == 0) {
      repeated = clear && clearColor == img.material.color && encodesExactly(clearColor);
    } else if (steps < kMaxLookBack) {
      const imageOp& under = imageOps[i - 1];
      repeated = isOpaqueFill(pathOpCache, under) && under.material.color == img.material.color &&
                 under.clip.Union(img.clip) == under.clip;
    }
    repeatedFills[j] = repeated;
    any |= repeated;
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t j = 0; j < imageOps.size(); j++) {
    if (!repeatedFills[j]) imageOps[kept++] = imageOps[j];
  }
  imageOps.resize(kept);
}

void drawOps::collect(const ops::Ops* o, image::Point vp) {
  reader.Reset(o);
  collectOps({{0, 0}, FPt(vp)});
}

void drawOps::save(uint32_t slot, const Affine2D& t) {
  if (states.size() <= slot) states.resize(size_t(slot) + 1);
  states[slot] = t;
}

int drawOps::newPathOp() {
  pathOpCache.emplace_back();
  return int(pathOpCache.size()) - 1;
}

void drawOps::addClipPath(drawState& s, bool isPath, size_t vOff, size_t vLen, const opKey& key,
                          frect bounds, Point off) {
  int i = newPathOp();
  pathOp& p = op(i);
  p.parent = s.clipPath;
  p.bounds = bounds;
  p.off = off;
  p.intersect = bounds.Add(off);
  p.rect = true;
  if (p.parent != -1) {
    const pathOp& parent = op(p.parent);
    p.rect = parent.rect;
    p.intersect = parent.intersect.Intersect(p.intersect);
  }
  if (isPath) {
    p.rect = false;
    p.pathKey = key;
    p.path = true;
    p.vertsOff = vOff;
    p.vertsLen = vLen;
    pathOps.push_back(i);
  }
  s.clipPath = i;
}

transformedRect drawOps::boundsForTransformedRect(frect r, const Affine2D& t) {
  if (t == Affine2D()) return {false, 0, 0, r, Affine2D()};
  Point c[4] = {t.Transform(r.Min), t.Transform({r.Max.X, r.Min.Y}), t.Transform(r.Max),
                t.Transform({r.Min.X, r.Max.Y})};
  frect b = emptyBounds();
  for (Point p : c) include(b, p);

  size_t off = vertCache.size();
  vertCache.resize(off + 4 * kSegmentSize);
  std::span<uint8_t> v = std::span<uint8_t>(vertCache).subspan(off, 4 * kSegmentSize);
  for (int i = 0; i < 4; i++) {
    Point from = c[i], to = c[(i + 1) % 4];
    encodeQuadTo(v.subspan(size_t(i) * kSegmentSize), 0, from, mid(from, to), to);
  }
  fillMaxY(v);

  Point n[4];
  for (int i = 0; i < 4; i++) {
    n[i] = {(c[i].X - b.Min.X) / b.Dx(), (c[i].Y - b.Min.Y) / b.Dy()};
  }
  Affine2D m = f32::NewAffine2D(n[2].X - n[3].X, n[2].X - n[1].X, n[1].X - n[2].X + n[3].X,
                                n[2].Y - n[3].Y, n[2].Y - n[1].Y, n[1].Y - n[2].Y + n[3].Y);
  return {true, off, 4 * size_t(kSegmentSize), b, m.Invert()};
}

void drawOps::collectOps(frect view) {
  drawState state;
  // Path geometry met before its clip operation.
  opKey pendingKey;
  std::span<const uint8_t> pendingData;

  while (auto dop = reader.Decode()) {
    std::span<const uint8_t> data = dop->Data;
    switch (data[0]) {
      case ops::OpTransform: {
        auto [t, push] = ops::DecodeTransform(data);
        if (push) transStack.push_back(state.transform);
        state.transform = state.transform.Mul(t);
        break;
      }
      case ops::OpPopTransform:
        if (!transStack.empty()) {
          state.transform = transStack.back();
          transStack.pop_back();
        }
        break;
      case ops::OpPushOpacity: {
        opacityLayer l;
        l.opacity = ops::DecodeOpacity(data);
        l.parent = opacityStack.empty() ? -1 : opacityStack.back();
        l.depth = int(opacityStack.size());
        l.opStart = int(imageOps.size());
        layers.push_back(l);
        opacityStack.push_back(int(layers.size()) - 1);
        break;
      }
      case ops::OpPopOpacity:
        if (!opacityStack.empty()) {
          layers[size_t(opacityStack.back())].opEnd = int(imageOps.size());
          opacityStack.pop_back();
        }
        break;
      case ops::OpImage: {
        state.paintKind = materialType::texture;
        state.image = {};
        const ops::ImageHandle* h = dop->Refs[1].Get<ops::ImageHandle>();
        if (h != nullptr) {
          const image::RGBA* src = dop->Refs[0].Get<image::RGBA>();
          if (src == nullptr) base::Fatal("image operation without an RGBA image");
          state.image = {src, *h, data[1]};
        }
        break;
      }
      case ops::OpPaint:
        paint(state, dop->Key, view);
        break;
      case ops::OpColor:
        state.paintKind = materialType::color;
        state.color = {data[1], data[2], data[3], data[4]};
        break;
      case ops::OpLinearGradient:
        state.paintKind = materialType::linearGradient;
        state.stop1 = {ops::ReadF32(&data[1]), ops::ReadF32(&data[5])};
        state.stop2 = {ops::ReadF32(&data[9]), ops::ReadF32(&data[13])};
        state.color1 = {data[17], data[18], data[19], data[20]};
        state.color2 = {data[21], data[22], data[23], data[24]};
        break;
      case ops::OpSave:
        save(ops::DecodeSave(data), state.transform);
        break;
      case ops::OpLoad: {
        uint32_t slot = ops::DecodeLoad(data);
        state = drawState();
        // A slot never saved loads the identity.
        if (slot < states.size()) state.transform = states[slot];
        break;
      }
      case ops::OpStroke:
        pendingKey.strokeWidth = ops::ReadF32(&data[1]);
        break;
      case ops::OpPath: {
        auto seg = reader.Decode();
        if (!seg) return;
        if (seg->Data[0] == ops::OpPathData) {
          pendingData = seg->Data.subspan(1);
          pendingKey = pendingKey.SetContent(pendingData);
        }
        break;
      }
      case ops::OpClip:
        clip(state, dop->Key, data, pendingKey, pendingData);
        pendingKey = opKey();
        pendingData = {};
        break;
      case ops::OpPopClip:
        if (state.clipPath != -1) state.clipPath = op(state.clipPath).parent;
        break;
      default:
        break;
    }
  }
  // A layer left open draws what was recorded after it.
  for (int i : opacityStack) layers[size_t(i)].opEnd = int(imageOps.size());
  opacityStack.clear();
}

void drawOps::clip(drawState& state, const ops::Key& key, std::span<const uint8_t> data,
                   opKey pendingKey, std::span<const uint8_t> pendingData) {
  ops::ClipOp c = ops::DecodeClip(data);
  pendingKey.outline = c.Outline;
  frect bounds = FRect(c.Bounds);
  auto [t, off] = transformOffset(state.transform);
  bool isPath = false;
  size_t vOff = 0, vLen = 0;
  if (!pendingData.empty()) {
    pendingKey = pendingKey.SetTransform(t);
    if (const opCacheValue* v = pathCache->get(pendingKey)) {
      // The buffer comes from the cache; no vertices are needed.
      bounds = v->bounds;
      isPath = true;
    } else {
      builtVerts bv =
          buildVerts(qs, vertCache, pendingData, t, pendingKey.outline, pendingKey.strokeWidth);
      bounds = bv.bounds;
      if (bv.len > 0) {
        isPath = true;
        vOff = bv.off;
        vLen = bv.len;
        // Only paths with geometry enter the cache, so that a cached slot
        // always gets its buffer in this frame.
        pathCache->put(pendingKey, bounds, {});
      }
    }
  } else {
    transformedRect tr = boundsForTransformedRect(bounds, t);
    bounds = tr.bounds;
    isPath = tr.hasVerts;
    vOff = tr.vertsOff;
    vLen = tr.vertsLen;
    pendingKey = opKey();
    pendingKey.Key = key;
    pendingKey = pendingKey.SetTransform(t);
  }
  addClipPath(state, isPath, vOff, vLen, pendingKey, bounds, off);
}

void drawOps::paint(drawState& state, const ops::Key& key, frect view) {
  auto [t, off] = transformOffset(state.transform);
  frect painted{{-kInfinitePaint, -kInfinitePaint}, {kInfinitePaint, kInfinitePaint}};
  if (state.paintKind == materialType::texture) {
    // An image operation without an image paints nothing.
    if (state.image.empty()) return;
    painted = {{0, 0}, FPt(state.image.src->Rect.Size())};
  }
  size_t scratch = vertCache.size();
  transformedRect tr = boundsForTransformedRect(painted, t);
  frect area = view.Intersect(tr.bounds.Add(off));
  if (state.clipPath != -1) area = area.Intersect(op(state.clipPath).intersect);
  if (area.Empty()) {
    vertCache.resize(scratch);
    return;
  }
  image::Rectangle clip = area.Round();
  bool added = false;
  if (tr.hasVerts && !coversPixels(t, tr.bounds.Add(off), clip)) {
    // Scaled, rotated, sheared or moved by a fraction of a pixel: clipped to
    // its own transformed rectangle.
    opKey k;
    k.Key = key;
    addClipPath(state, true, tr.vertsOff, tr.vertsLen, k.SetTransform(t), tr.bounds, off);
    added = true;
  }
  material m = state.materialFor(tr.bounds, off, tr.partial, clip);
  bool rectClip = state.clipPath == -1 || op(state.clipPath).rect;
  if (clip == image::Rectangle{{0, 0}, viewport} && rectClip && m.material == materialType::color &&
      m.opaque && opacityStack.empty()) {
    // An opaque colour over everything: the frame starts with a clear
    // instead. No layer is open, so every layer recorded so far refers only
    // to dropped operations and goes with them.
    imageOps.clear();
    layers.clear();
    clearColor = m.color;
    clearColor.A = 1;
    clear = true;
  } else {
    imageOp io;
    io.path = state.clipPath;
    io.clip = clip;
    io.material = m;
    imageOps.push_back(io);
    if (!opacityStack.empty()) {
      opacityLayer& l = layers[size_t(opacityStack.back())];
      l.clip = l.clip.Empty() ? clip : l.clip.Union(clip);
    }
  }
  if (added) state.clipPath = op(state.clipPath).parent;
}

void drawOps::buildPaths(driver::Device& d) {
  for (int i : pathOps) {
    pathOp& p = op(i);
    const opCacheValue* v = pathCache->get(p.pathKey);
    if ((v == nullptr || !v->data.data) && p.vertsLen > 0) {
      pathCache->put(p.pathKey, p.bounds, buildPath(d, verts(p)));
    }
    p.vertsOff = p.vertsLen = 0;
  }
}

}  // namespace toolkit::gpu
