/*
 * Styles text with the theme and lays it out either as plain text or, when State is set, as
 * selectable text. LabelStyle::Layout records the text and selection colours as macros. It then
 * copies the style's settings into the Selectable each frame, so the style always wins, and passes
 * everything to its layout. Without State, a plain widget::Label is built from the same settings.
 */
#include "toolkit/widget/material/label.h"

#include "toolkit/internal/f32color/rgba.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/widget/label.h"
#include "toolkit/widget/selectable.h"

namespace toolkit::widget::material {

namespace {

op::CallOp colorMacro(op::Ops& o, image::NRGBA c) {
  op::MacroOp m = op::Record(o);
  op::paint::ColorOp{c}.Add(o);
  return m.Stop();
}

}  // namespace

layout::Dimensions LabelStyle::Layout(const layout::Context& gtx) const {
  const op::CallOp textColor = colorMacro(*gtx.Ops, Color);
  const op::CallOp selectColor = colorMacro(*gtx.Ops, SelectionColor);
  if (State != nullptr) {
    // The text is set only when it differs, so an unchanged text is not replaced every frame.
    if (State->Text() != Text) State->SetText(Text);
    State->Alignment = Alignment;
    State->MaxLines = MaxLines;
    State->Truncator = Truncator;
    State->WrapPolicy = WrapPolicy;
    State->LineHeight = LineHeight;
    State->LineHeightScale = LineHeightScale;
    return State->Layout(gtx, *Shaper, Font, TextSize, textColor, selectColor);
  }
  const widget::Label l{Alignment, MaxLines, Truncator, WrapPolicy, LineHeight, LineHeightScale};
  return l.Layout(gtx, *Shaper, Font, TextSize, Text, textColor);
}

LabelStyle Label(const Theme& th, unit::Sp size, std::string_view txt) {
  LabelStyle l;
  l.Text = txt;
  l.TextSize = size;
  l.Color = th.Palette.Fg;
  l.SelectionColor = internal::f32color::MulAlpha(th.Palette.ContrastBg, 0x60);
  l.Shaper = th.Shaper.get();
  l.Font = font::Font{th.Face, font::Regular, font::Normal};
  return l;
}

LabelStyle Body1(const Theme& th, std::string_view txt) { return Label(th, th.TextSize, txt); }

}  // namespace toolkit::widget::material
