// Glyph runs as drawing operations: the outlines of a run as one path, and
// its bitmap glyphs (PNG data of the font's colour bitmap tables) as images.
// Both place glyphs relative to the run's first glyph and to the baseline.
#include <hb-ot.h>
#include <png.h>

#include <cmath>

#include "base/error.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/text/shaper_impl.h"

namespace toolkit::text {

namespace {

// Bitmap glyphs larger than this are not decoded: a hostile font must not
// make the shaper allocate without bound.
constexpr unsigned kMaxBitmapSide = 1024;

struct pathSink {
  op::clip::Path* path;
  float ox, oy, scale;
  f32::Point at(float x, float y) const { return {ox + x * scale, oy - y * scale}; }
};

void moveTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto* s = static_cast<pathSink*>(data);
  s->path->MoveTo(s->at(x, y));
}
void lineTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto* s = static_cast<pathSink*>(data);
  s->path->LineTo(s->at(x, y));
}
void quadTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y,
            void*) {
  auto* s = static_cast<pathSink*>(data);
  s->path->QuadTo(s->at(cx, cy), s->at(x, y));
}
void cubeTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c0x, float c0y, float c1x,
            float c1y, float x, float y, void*) {
  auto* s = static_cast<pathSink*>(data);
  s->path->CubeTo(s->at(c0x, c0y), s->at(c1x, c1y), s->at(x, y));
}
// Contours are closed by the path itself.
void closePath(hb_draw_funcs_t*, void*, hb_draw_state_t*, void*) {}

hb_draw_funcs_t* drawFuncs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, moveTo, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, lineTo, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, quadTo, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, cubeTo, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, closePath, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

enum class glyphKind { none, layers, bitmap, outline };

glyphKind kindOf(platform::ShapingFace* face, uint32_t gid, hb_blob_t** png) {
  hb_face_t* hbFace = face->Parsed()->HbFace();
  if (hb_ot_color_has_layers(hbFace) &&
      hb_ot_color_glyph_get_layers(hbFace, gid, 0, nullptr, nullptr) > 0) {
    return glyphKind::layers;
  }
  if (hb_ot_color_has_png(hbFace)) {
    hb_blob_t* blob = hb_ot_color_glyph_reference_png(face->HbFont(), gid);
    if (hb_blob_get_length(blob) > 0) {
      if (png != nullptr) {
        *png = blob;
      } else {
        hb_blob_destroy(blob);
      }
      return glyphKind::bitmap;
    }
    hb_blob_destroy(blob);
  }
  // SVG glyphs carry an outline too, which is what is drawn.
  return glyphKind::outline;
}

// Decodes PNG bytes into a premultiplied RGBA image, or nothing.
std::shared_ptr<image::RGBA> decodePNG(hb_blob_t* blob) {
  unsigned len = 0;
  const char* data = hb_blob_get_data(blob, &len);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, len)) return nullptr;
  if (img.width == 0 || img.height == 0 || img.width > kMaxBitmapSide ||
      img.height > kMaxBitmapSide) {
    png_image_free(&img);
    return nullptr;
  }
  img.format = PNG_FORMAT_RGBA;
  auto out = image::NewRGBA({{0, 0}, {static_cast<int>(img.width), static_cast<int>(img.height)}});
  if (!png_image_finish_read(&img, nullptr, out->Pix.data(), out->Stride, nullptr)) {
    png_image_free(&img);
    return nullptr;
  }
  for (size_t i = 0; i + 3 < out->Pix.size(); i += 4) {
    unsigned a = out->Pix[i + 3];
    for (int c = 0; c < 3; c++)
      out->Pix[i + c] = static_cast<uint8_t>((out->Pix[i + c] * a + 127) / 255);
  }
  return out;
}

}  // namespace

op::clip::PathSpec shaperImpl::Shape(op::Ops& ops, std::span<const Glyph> glyphs) {
  op::clip::Path path;
  path.Begin(ops);
  if (glyphs.empty()) return path.End();
  const Fixed x0 = glyphs[0].X;
  for (const Glyph& g : glyphs) {
    SplitGlyphID id = SplitID(g.ID);
    if (id.faceIdx >= static_cast<int>(faces_.size()) || !faces_[id.faceIdx]) continue;
    platform::ShapingFace* face = faces_[id.faceIdx].get();
    if (kindOf(face, id.gid, nullptr) != glyphKind::outline) continue;
    unsigned upem = face->Parsed()->UnitsPerEm();
    // Outlines come in font units: the face's scale is its units per em.
    face->SetScale(static_cast<int32_t>(upem));
    // The glyph's offset is x right, y up (as HarfBuzz reports it); the path's
    // y grows downwards.
    pathSink sink{&path, ToFloat(g.X - x0 + g.Offset.X), -ToFloat(g.Offset.Y),
                  ToFloat(id.ppem) / static_cast<float>(upem)};
    hb_font_get_glyph_shape(face->HbFont(), id.gid, drawFuncs(), &sink);
  }
  return path.End();
}

op::CallOp shaperImpl::Bitmaps(op::Ops& ops, std::span<const Glyph> glyphs) {
  op::MacroOp macro = op::Record(ops);
  bool drew = false;
  const Fixed x0 = glyphs.empty() ? 0 : glyphs[0].X;
  for (const Glyph& g : glyphs) {
    SplitGlyphID id = SplitID(g.ID);
    if (id.faceIdx >= static_cast<int>(faces_.size()) || !faces_[id.faceIdx]) continue;
    platform::ShapingFace* face = faces_[id.faceIdx].get();
    const bitmap* bm = bitmapGlyphCache_.Get(g.ID);
    if (bm == nullptr) {
      hb_blob_t* png = nullptr;
      if (kindOf(face, id.gid, &png) != glyphKind::bitmap) continue;
      std::shared_ptr<image::RGBA> decoded = decodePNG(png);
      hb_blob_destroy(png);
      if (!decoded) continue;  // tried again at the next miss
      image::Point size = decoded->Rect.Size();
      bm = &bitmapGlyphCache_.Put(
          g.ID, bitmap{op::paint::NewImageOp(std::shared_ptr<const image::Image>(decoded)), size},
          size_t(size.X) * size_t(size.Y) * 4);
    }
    // The image fills the glyph's ink box, its edges rounded to whole
    // pixels; the offset's y is up, the image's down.
    float bw = static_cast<float>(Round(g.Bounds.Max.X) - Round(g.Bounds.Min.X));
    float bh = static_cast<float>(Round(g.Bounds.Max.Y) - Round(g.Bounds.Min.Y));
    op::TransformStack off =
        op::Affine(f32::Affine2D().Offset(
                       {ToFloat(g.X - x0 + g.Offset.X), ToFloat(g.Bounds.Min.Y - g.Offset.Y)}))
            .Push(ops);
    // Clipped to the box the image is scaled to, so that an image drawn
    // larger than its own size is not cut to its unscaled rectangle.
    op::clip::Stack cl = op::clip::Rect({0, 0}, {Round(g.Bounds.Max.X) - Round(g.Bounds.Min.X),
                                                 Round(g.Bounds.Max.Y) - Round(g.Bounds.Min.Y)})
                             .Push(ops);
    op::TransformStack sc =
        op::Affine(f32::Affine2D().Scale({0, 0}, {bw / static_cast<float>(bm->size.X),
                                                  bh / static_cast<float>(bm->size.Y)}))
            .Push(ops);
    bm->img.Add(ops);
    op::paint::PaintOp{}.Add(ops);
    sc.Pop();
    cl.Pop();
    off.Pop();
    drew = true;
  }
  op::CallOp call = macro.Stop();
  return drew ? call : op::CallOp();
}

}  // namespace toolkit::text
