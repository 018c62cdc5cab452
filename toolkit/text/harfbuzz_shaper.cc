// Shaping of one run with HarfBuzz. The face's scale is set to the text
// size in 26.6, so HarfBuzz's positions come out in 26.6 directly.
#include <hb-ot.h>

#include "toolkit/text/platform.h"

namespace toolkit::text::platform {

RunShaper::RunShaper() : buf_(hb_buffer_create()) {}
RunShaper::~RunShaper() { hb_buffer_destroy(buf_); }

void RunShaper::Shape(const Input& in, Output* out) {
  out->Glyphs.clear();
  out->Size = in.Size;
  out->RTL = in.RTL;
  out->Level = in.Level;
  out->RunStart = in.RunStart;
  out->RunEnd = in.RunEnd;
  out->Face = in.Face;
  out->VisualIndex = 0;
  out->Advance = 0;
  ShapingFace* face = in.Face;
  face->SetScale(in.Size);
  hb_font_t* font = face->HbFont();
  hb_font_extents_t ext{};
  hb_font_get_h_extents(font, &ext);
  out->LineBounds = {ext.ascender, ext.descender, ext.line_gap};
  if (in.RunEnd <= in.RunStart) return;

  hb_buffer_clear_contents(buf_);
  // The whole paragraph goes in as context, so that shaping at the run's
  // edges sees its neighbours; clusters are indices into the paragraph.
  hb_buffer_add_utf32(buf_, reinterpret_cast<const uint32_t*>(in.Text.data()),
                      static_cast<int>(in.Text.size()), static_cast<unsigned>(in.RunStart),
                      in.RunEnd - in.RunStart);
  hb_buffer_set_direction(buf_, in.RTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buf_, in.Script);
  hb_buffer_set_language(buf_, in.Language);
  hb_shape(font, buf_, nullptr, 0);

  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf_, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf_, nullptr);
  out->Glyphs.resize(n);
  for (unsigned i = 0; i < n; i++) {
    Glyph& g = out->Glyphs[i];
    hb_glyph_extents_t ge{};
    hb_font_get_glyph_extents(font, info[i].codepoint, &ge);
    g.Width = ge.width;
    g.Height = ge.height;
    g.XBearing = ge.x_bearing;
    g.YBearing = ge.y_bearing;
    g.XAdvance = pos[i].x_advance;
    g.XOffset = pos[i].x_offset;
    g.YOffset = pos[i].y_offset;
    g.ClusterIndex = static_cast<int>(info[i].cluster);
    g.GlyphID = info[i].codepoint;
    out->Advance += g.XAdvance;
  }
  // Cluster sizes: HarfBuzz's clusters are monotone, increasing left to
  // right for a left-to-right run and decreasing for a right-to-left one.
  for (unsigned i = 0; i < n;) {
    unsigned j = i;
    while (j < n && info[j].cluster == info[i].cluster) j++;
    int next;
    if (in.RTL) {
      next = i == 0 ? in.RunEnd : static_cast<int>(info[i - 1].cluster);
    } else {
      next = j == n ? in.RunEnd : static_cast<int>(info[j].cluster);
    }
    for (unsigned k = i; k < j; k++) {
      out->Glyphs[k].RuneCount = next - static_cast<int>(info[i].cluster);
      out->Glyphs[k].GlyphCount = static_cast<int>(j - i);
    }
    i = j;
  }
}

}  // namespace toolkit::text::platform
