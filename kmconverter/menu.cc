// The settings menu and the about box, each over a dimming overlay that
// closes it when clicked.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "kmconverter/config.h"
#include "kmconverter/ui.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/widget/material/label.h"

namespace kmconverter {

namespace op = toolkit::op;
namespace paint = toolkit::op::paint;
namespace text = toolkit::text;
namespace font = toolkit::font;
using layout::Context;
using layout::Dimensions;
using layout::Flexed;
using layout::Rigid;
using toolkit::unit::Dp;
using toolkit::unit::Sp;

namespace {

constexpr std::string_view kSeparator = "—";

// Draws body at the origin inside a rounded frame of Border with a Surface
// inside, 1 px in. The body is measured first: the frame takes its size.
Dimensions framed(const Context& gtx, int radius, const Palette& pal, const layout::Widget& body) {
  op::Ops& o = *gtx.Ops;
  op::MacroOp macro = op::Record(o);
  const Dimensions d = body(gtx);
  const op::CallOp call = macro.Stop();
  const int w = d.Size.X, h = d.Size.Y;
  fillRoundRect(gtx, pal.Border, w, h, radius);
  op::TransformStack t = op::Offset({1, 1}).Push(o);
  fillRoundRect(gtx, pal.Surface, w - 2, h - 2, radius - 1);
  call.Add(o);
  t.Pop();
  return d;
}

// An overlay over the whole window: a fill of the clickable's area.
Dimensions overlay(const Context& gtx, widget::Clickable& click, NRGBA dim) {
  Context c = gtx;
  c.Constraints.Min = c.Constraints.Max;
  return click.Layout(c, [&](Context gtx) {
    paint::Fill(*gtx.Ops, dim);
    return Dimensions{gtx.Constraints.Max};
  });
}

// The width in pixels of txt laid out on lines as wide as it needs.
int textWidth(text::Shaper& shaper, text::Parameters p, std::string_view txt) {
  p.MaxLines = 0;
  p.MinWidth = 0;
  p.MaxWidth = 1 << 20;
  shaper.LayoutString(p, txt);
  int lo = 0, hi = 0;
  bool any = false;
  while (std::optional<text::Glyph> g = shaper.NextGlyph()) {
    const int l = text::Floor(g->X), r = text::Ceil(g->X + g->Advance);
    lo = any ? std::min(lo, l) : l;
    hi = any ? std::max(hi, r) : r;
    any = true;
  }
  return hi - lo;
}

// txt when it is at most maxWidth pixels wide as p lays it out; else its
// first and last characters (code points) around "…", as many as fit, the
// two halves differing by one at most ("…" alone when none fit).
std::string fitInTheMiddle(text::Shaper& shaper, const text::Parameters& p, std::string_view txt,
                           int maxWidth) {
  if (textWidth(shaper, p, txt) <= maxWidth) return std::string(txt);
  // starts[i]: the byte offset of the i-th code point; starts[n] the end.
  std::vector<size_t> starts;
  for (size_t i = 0; i < txt.size(); i += size_t(base::DecodeRune(txt.substr(i)).size)) {
    starts.push_back(i);
  }
  const size_t n = starts.size();
  starts.push_back(txt.size());
  auto cut = [&](size_t keep) {
    const size_t tail = keep / 2, head = keep - tail;
    std::string out(txt.substr(0, starts[head]));
    out += "…";
    out += txt.substr(starts[n - tail]);
    return out;
  };
  // The largest count kept that fits: the width grows with it.
  size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (textWidth(shaper, p, cut(mid)) <= maxWidth) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return cut(lo);
}

}  // namespace

// NOTE: the shaper trims trailing blanks from a line's width, so a label of
// "• " or of two blanks would measure as the bullet alone or as nothing, and
// unchecked entries would not line up with checked ones. The bullet column
// is therefore the bullet's own width plus a blank's, whether or not the
// bullet is drawn.
Dimensions UI::menuBullet(const Context& gtx, bool checked) {
  op::Ops& o = *gtx.Ops;
  material::LabelStyle l = material::Label(th, Sp(13.5f), "•");
  l.Color = m.pal().Primary;
  op::MacroOp macro = op::Record(o);
  Dimensions d = l.Layout(gtx);
  const op::CallOp call = macro.Stop();
  if (checked) call.Add(o);
  d.Size.X += gtx.Sp(Sp(13.5f * 0.26f));
  return d;
}

const std::string& UI::menuFolder(const UIStrings& s) {
  if (!menuFolderValid || menuFolderPath != m.outputDir() || menuFolderChoose != s.Choose) {
    // Copies, taken only when the inputs change.
    menuFolderPath = m.outputDir();
    menuFolderChoose = s.Choose;
    menuFolderText = shortenPath(m.outputDir(), s.Choose);
    menuFolderValid = true;
    menuFolderFitValid = false;
  }
  return menuFolderText;
}

std::string_view UI::menuFolderFitted(const Context& gtx, const material::LabelStyle& l) {
  const int width = gtx.Constraints.Max.X;
  const text::Fixed px = text::FromInt(gtx.Sp(l.TextSize));
  if (!menuFolderFitValid || width != menuFolderFitWidth || px != menuFolderFitPx) {
    text::Parameters p;
    p.Font = l.Font;
    p.PxPerEm = px;
    p.Locale = gtx.Locale;
    p.LineHeightScale = l.LineHeightScale;
    menuFolderFit = fitInTheMiddle(*l.Shaper, p, menuFolderText, width);
    menuFolderFitWidth = width;
    menuFolderFitPx = px;
    menuFolderFitValid = true;
  }
  return menuFolderFit;
}

const std::vector<menuItem>& UI::menuItems(const UIStrings& s) {
  // Assigned in place: the vector keeps its storage from frame to frame.
  menuRows.assign({
      {s.Language, nullptr, false, false, true},
      {s.Russian, &mnRU, m.lang() != LangEN, true, false},
      {s.English, &mnEN, m.lang() == LangEN, true, false},
      {s.DarkTheme, nullptr, false, false, true},
      {s.FilterOn, &mnDark, m.dark(), true, false},
      {s.AspectRatio, nullptr, false, false, true},
      {s.AspectOriginal, &mnAspNone, m.aspect().empty(), true, false},
      {s.Aspect43, &mnAsp43, m.aspect() == "4:3", true, false},
      {s.Aspect169, &mnAsp169, m.aspect() == "16:9", true, false},
      {s.G711Filter, nullptr, false, false, true},
      {s.FilterOn, &mnG711, m.filterG711(), true, false},
      {s.SavePath, nullptr, false, false, true},
      {menuFolder(s), &mnStorage, false, false, false},
      {kSeparator, nullptr, false, false, true},
      {s.About, &mnAbout, false, false, false},
  });
  return menuRows;
}

Dimensions UI::layoutMenu(Context gtx, const UIStrings& s) {
  overlay(gtx, menuOverlay, NRGBA{0, 0, 0, 48});
  const int width = gtx.Dp(Dp(230)), margin = gtx.Dp(Dp(10)), top = gtx.Dp(Dp(52));
  const int x = std::max(margin, gtx.Constraints.Max.X - width - margin);
  op::TransformStack t = op::Offset({x, top}).Push(*gtx.Ops);
  const std::vector<menuItem>& rows = menuItems(s);
  Context c = gtx;
  c.Constraints.Min = {width, 0};
  c.Constraints.Max = {width, std::max(0, gtx.Constraints.Max.Y - top)};
  const Dimensions d = framed(c, 8, m.pal(), [&](Context gtx) { return menuBody(gtx, rows); });
  t.Pop();
  return d;
}

Dimensions UI::menuBody(const Context& gtx, const std::vector<menuItem>& rows) {
  menuChildren.clear();
  for (const menuItem& row : rows) {
    menuChildren.push_back(Rigid([this, &row](Context gtx) { return menuRow(gtx, row); }));
  }
  return layout::Inset{Dp(6), Dp(6), Dp(0), Dp(0)}.Layout(gtx, [this](Context gtx) {
    return layout::Flex{.Axis = layout::Vertical}.Layout(gtx, menuChildren);
  });
}

Dimensions UI::menuRow(Context gtx, const menuItem& row) {
  if (row.header && row.label == kSeparator) {
    return layout::Inset{Dp(4), Dp(4), Dp(8), Dp(8)}.Layout(gtx, [&](Context gtx) {
      gtx.Constraints.Min.X = gtx.Constraints.Max.X;
      drawRect(gtx, m.pal().Border, gtx.Constraints.Max.X, 1);
      return Dimensions{{gtx.Constraints.Max.X, 1}};
    });
  }
  if (row.header || row.btn == nullptr) {
    return layout::Inset{Dp(6), Dp(2), Dp(12), Dp(12)}.Layout(gtx, [&](Context gtx) {
      material::LabelStyle l = material::Label(th, Sp(11.5f), row.label);
      l.Color = m.pal().FgDim;
      return l.Layout(gtx);
    });
  }
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;
  return row.btn->Layout(gtx, [&](Context gtx) {
    return layout::Inset{Dp(7), Dp(7), Dp(12), Dp(12)}.Layout(gtx, [&](Context gtx) {
      return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
          gtx, {Rigid([&](Context gtx) { return menuBullet(gtx, row.checked); }),
                Flexed(1, [&](Context gtx) {
                  material::LabelStyle l = material::Label(th, Sp(13.5f), row.label);
                  l.Color = m.pal().Fg;
                  l.Alignment = text::Start;
                  if (row.btn == &mnStorage) {
                    // One line whatever the folder: a taller entry would
                    // push the last ones off the window.
                    l.Text = menuFolderFitted(gtx, l);
                    l.MaxLines = 1;
                  }
                  return l.Layout(gtx);
                })});
    });
  });
}

Dimensions UI::layoutAbout(Context gtx, const UIStrings& s) {
  overlay(gtx, aboutOverlay, NRGBA{0, 0, 0, 128});
  int width = gtx.Dp(Dp(420));
  if (gtx.Constraints.Max.X - gtx.Dp(Dp(40)) < width)
    width = gtx.Constraints.Max.X - gtx.Dp(Dp(40));
  gtx.Constraints.Min = gtx.Constraints.Max;
  const struct {
    int width;
    const UIStrings& s;
  } r{width, s};
  return layout::Layout(layout::Direction::Center, gtx, [this, &r](Context gtx) {
    gtx.Constraints.Min.X = gtx.Constraints.Max.X = std::max(0, r.width);
    return framed(gtx, 10, m.pal(), [this, &r](Context gtx) { return aboutBody(gtx, r.s); });
  });
}

Dimensions UI::aboutBody(const Context& gtx, const UIStrings& s) {
  if (aboutFilled.empty() || aboutFrom != s.AboutText) {
    aboutFrom = s.AboutText;
    aboutFilled = aboutText(s);
  }
  const std::string& about = aboutFilled;
  return layout::UniformInset(Dp(20)).Layout(gtx, [&](Context gtx) {
    return layout::Flex{.Axis = layout::Vertical, .Alignment = layout::Alignment::Start}.Layout(
        gtx, {
                 Rigid([&](Context gtx) {
                   return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
                       gtx, {Rigid([&](Context gtx) {
                               material::LabelStyle l = material::Label(th, Sp(18), "KORMANTHEA");
                               l.Color = m.pal().Primary;
                               l.Font.Weight = font::Bold;
                               return l.Layout(gtx);
                             }),
                             Rigid([](Context gtx) {
                               return layout::Spacer{Dp(6), Dp(0)}.Layout(gtx);
                             }),
                             Rigid([&](Context gtx) {
                               material::LabelStyle l =
                                   material::Label(th, Sp(18), "Video Converter");
                               l.Color = m.pal().Fg;
                               return l.Layout(gtx);
                             })});
                 }),
                 Rigid([](Context gtx) {
                   return layout::Spacer{Dp(0), Dp(12)}.Layout(gtx);
                 }),
                 Rigid([&](Context gtx) {
                   material::LabelStyle l = material::Label(th, Sp(13.5f), about);
                   l.Color = m.pal().Fg;
                   return l.Layout(gtx);
                 }),
                 Rigid([](Context gtx) {
                   return layout::Spacer{Dp(0), Dp(16)}.Layout(gtx);
                 }),
                 Rigid([&](Context gtx) {
                   return layout::Flex{}.Layout(
                       gtx, {Flexed(1, [](Context gtx) { return Dimensions{gtx.Constraints.Min}; }),
                             Rigid([&](Context gtx) {
                               return primaryButton(gtx, aboutClose, "OK", m.pal().Primary);
                             })});
                 }),
             });
  });
}

}  // namespace kmconverter
