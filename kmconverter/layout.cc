// The main window: the toolbar (which is also the title bar), the file list
// pane below it, the menu and about box on top, and the click dispatch that
// runs before them.
#include <algorithm>
#include <string>

#include "kmconverter/ui.h"
#include "toolkit/io/system/system.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/widget/material/button.h"
#include "toolkit/widget/material/label.h"
#include "toolkit/widget/material/list.h"

namespace kmconverter {

namespace op = toolkit::op;
namespace clip = toolkit::op::clip;
namespace paint = toolkit::op::paint;
namespace sys = toolkit::io::system;
namespace text = toolkit::text;
namespace font = toolkit::font;
namespace image = toolkit::image;
using layout::Context;
using layout::Dimensions;
using layout::Flexed;
using layout::Rigid;
using toolkit::unit::Dp;
using toolkit::unit::Sp;

// Fills width x height from the current origin. The clip is popped again so that later drawing is
// not cut to this box. A zero or negative size draws nothing.
void drawRect(const Context& gtx, NRGBA color, int width, int height) {
  if (width <= 0 || height <= 0) return;
  clip::Stack c = clip::Rect(image::Point{0, 0}, image::Point{width, height}).Push(*gtx.Ops);
  paint::Fill(*gtx.Ops, color);
  c.Pop();
}

// The same as drawRect, but with every corner rounded to radius.
void fillRoundRect(const Context& gtx, NRGBA color, int width, int height, int radius) {
  if (width <= 0 || height <= 0) return;
  clip::Stack c =
      clip::UniformRRect(image::Rectangle{{0, 0}, {width, height}}, radius).Push(*gtx.Ops);
  paint::Fill(*gtx.Ops, color);
  c.Pop();
}

namespace {

// Strokes the segments (pairs of points) as one path.
void strokeSegments(const Context& gtx, NRGBA color, float width,
                    std::initializer_list<std::pair<clip::Point, clip::Point>> segments) {
  op::Ops& o = *gtx.Ops;
  clip::Path p;
  p.Begin(o);
  // Each pair gets its own MoveTo, so the segments are never joined into one polyline.
  for (const auto& [from, to] : segments) {
    p.MoveTo(from);
    p.LineTo(to);
  }
  clip::PathSpec spec = p.End();
  paint::FillShape(o, color, clip::Stroke{spec, width}.Op());
}

}  // namespace

// The icon box is taken from the minimum constraints, so the caller must fix them to the button's
// size, as winButton does. Minimize is a level line at mid-height, 9dp in from each side. Any
// other kind is a cross of the two diagonals. For a 28-pixel box with 9-pixel insets, the minimise
// line runs from (9, 14) to (19, 14).
void drawWinIcon(const Context& gtx, NRGBA color, WinIcon kind) {
  const float w = static_cast<float>(gtx.Constraints.Min.X);
  const float h = static_cast<float>(gtx.Constraints.Min.Y);
  const float width = static_cast<float>(gtx.Dp(Dp(1.4f)));
  const float i = static_cast<float>(gtx.Dp(Dp(9)));
  if (kind == WinIcon::Minimize) {
    strokeSegments(gtx, color, width, {{{i, h / 2}, {w - i, h / 2}}});
  } else {
    strokeSegments(gtx, color, width, {{{i, i}, {w - i, h - i}}, {{w - i, i}, {i, h - i}}});
  }
}

// Unlike drawWinIcon, the box comes in as arguments and the inset is only 1.5dp, which suits the
// 8dp delete control.
void drawCross(const Context& gtx, NRGBA color, int width, int height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float sw = static_cast<float>(gtx.Dp(Dp(1.6f)));
  const float i = static_cast<float>(gtx.Dp(Dp(1.5f)));
  strokeSegments(gtx, color, sw, {{{i, i}, {w - i, h - i}}, {{w - i, i}, {i, h - i}}});
}

// Clicks are handled first. Then the texts are taken and the rows are synced before any row is
// laid out.
Dimensions UI::layout(const Context& gtx) {
  handleActions(gtx);
  // After the clicks, so that a language switch shows in this frame.
  const UIStrings s = tr(m.lang());
  syncRows();
  // layoutRow widens the Now range as rows are laid out. The Done guard copies it to rowsFirst and
  // rowsEnd when layout returns, so the next frame's handleActions checks only the rows that got
  // an input area in this frame.
  rowsFirstNow = rowsEndNow = 0;
  struct Done {
    UI& ui;
    ~Done() {
      ui.rowsFirst = ui.rowsFirstNow;
      ui.rowsEnd = ui.rowsEndNow;
    }
  } done{*this};
  // The first child paints Bg over the whole window and lays out the toolbar and list. The drop
  // hint, menu and about box follow in that order, each drawn over the ones before it, and each
  // takes no space while it is closed.
  return layout::Stack{}.Layout(
      gtx, {
               layout::Expanded([&](Context gtx) {
                 paint::Fill(*gtx.Ops, m.pal().Bg);
                 return layout::Flex{.Axis = layout::Vertical}.Layout(
                     gtx, {Rigid([&](Context gtx) { return layoutToolbar(gtx, s); }),
                           Flexed(1, [&](Context gtx) { return layoutList(gtx, s); })});
               }),
               layout::Stacked(
                   [&](Context gtx) { return dropActive ? layoutDropHint(gtx, s) : Dimensions{}; }),
               layout::Stacked(
                   [&](Context gtx) { return menuOpen ? layoutMenu(gtx, s) : Dimensions{}; }),
               layout::Stacked(
                   [&](Context gtx) { return aboutOpen ? layoutAbout(gtx, s) : Dimensions{}; }),
           });
}

void UI::handleActions(const Context& gtx) {
  if (startBtn.Clicked(gtx)) {
    // The toggle acts only on a click that does not follow the previous one within
    // kDoubleClickTime, so a double click does not start and then at once stop. The time is
    // updated on every click, so each further quick click is ignored as well.
    const bool secondOfDouble = startClickedAt && gtx.Now - *startClickedAt < kDoubleClickTime;
    startClickedAt = gtx.Now;
    if (secondOfDouble) {
      // Taken by the click before.
    } else if (m.running()) {
      m.stopConversion();
    } else {
      m.startConversion();
    }
  }
  if (addBtn.Clicked(gtx)) m.doAddFiles();
  if (clearBtn.Clicked(gtx)) m.doClear();
  if (menuBtn.Clicked(gtx)) menuOpen = !menuOpen;
  // The window actions need a window, and they are skipped while win is null.
  if (minBtn.Clicked(gtx) && win != nullptr) win->Perform(sys::ActionMinimize);
  if (closeBtn.Clicked(gtx) && win != nullptr) win->Perform(sys::ActionClose);
  if (deleteBtn.Clicked(gtx)) m.removeSelected();
  // Clicking beside the menu closes it. Choosing a language, the storage path or the about box
  // closes it too. The theme, aspect and filter entries leave it open.
  if (menuOverlay.Clicked(gtx)) menuOpen = false;
  if (mnRU.Clicked(gtx)) {
    m.setLang(LangRU);
    menuOpen = false;
  }
  if (mnEN.Clicked(gtx)) {
    m.setLang(LangEN);
    menuOpen = false;
  }
  if (mnDark.Clicked(gtx)) m.toggleTheme();
  // The empty aspect stands for the original aspect ratio.
  if (mnAspNone.Clicked(gtx)) m.setAspect("");
  if (mnAsp43.Clicked(gtx)) m.setAspect("4:3");
  if (mnAsp169.Clicked(gtx)) m.setAspect("16:9");
  if (mnG711.Clicked(gtx)) m.toggleFilterG711();
  if (mnStorage.Clicked(gtx)) {
    menuOpen = false;
    m.doChooseStorage();
  }
  if (mnAbout.Clicked(gtx)) {
    aboutOpen = true;
    menuOpen = false;
  }
  if (aboutOverlay.Clicked(gtx)) aboutOpen = false;
  if (aboutClose.Clicked(gtx)) aboutOpen = false;
  // The row click states may outnumber the rows after a removal above; they
  // are trimmed before the layout. Rows the last frame did not lay out have
  // no input area and so no clicks.
  const int rows = static_cast<int>(std::min(rowClicks.size(), m.files.size()));
  // rowsFirst is clamped to 0. A click on a row makes that file's index the selection.
  for (int i = std::max(0, rowsFirst); i < std::min(rows, rowsEnd); i++) {
    if (rowClicks[static_cast<size_t>(i)].Clicked(gtx)) m.selected = i;
  }
}

// The toolbar is exactly 48dp high, full width, and reports that size whatever its content
// measures.
Dimensions UI::layoutToolbar(Context gtx, const UIStrings& s) {
  const int h = gtx.Dp(Dp(48));
  gtx.Constraints.Min.Y = gtx.Constraints.Max.Y = h;
  const int w = gtx.Constraints.Max.X;
  drawRect(gtx, m.pal().Toolbar, w, h);
  {
    // A drag on the toolbar outside its buttons moves the window.
    clip::Stack c = clip::Rect(image::Point{0, 0}, image::Point{w, h}).Push(*gtx.Ops);
    sys::ActionInputOp{sys::ActionMove}.Add(*gtx.Ops);
    c.Pop();
  }
  layout::Inset{Dp(7), Dp(7), Dp(10), Dp(10)}.Layout(gtx, [&](Context gtx) {
    // Centres the controls vertically. The flexed empty child between the clear button and the
    // menu button pushes the menu and window buttons to the right edge.
    return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
        gtx, {
                 Rigid([&](Context gtx) {
                   // The same button reads Stop while a conversion runs.
                   return primaryButton(gtx, startBtn, m.running() ? s.Stop : s.Start,
                                        m.pal().Primary);
                 }),
                 Rigid([](Context gtx) {
                   return layout::Spacer{Dp(8), Dp(0)}.Layout(gtx);
                 }),
                 Rigid([&](Context gtx) { return toolButton(gtx, addBtn, s.AddFiles); }),
                 Rigid([](Context gtx) {
                   return layout::Spacer{Dp(8), Dp(0)}.Layout(gtx);
                 }),
                 Rigid([&](Context gtx) { return toolButton(gtx, clearBtn, s.ClearList); }),
                 Flexed(1, [](Context gtx) { return Dimensions{gtx.Constraints.Min}; }),
                 Rigid([&](Context gtx) { return toolButton(gtx, menuBtn, s.Menu); }),
                 Rigid([](Context gtx) {
                   return layout::Spacer{Dp(12), Dp(0)}.Layout(gtx);
                 }),
                 Rigid([&](Context gtx) { return winButton(gtx, minBtn, WinIcon::Minimize); }),
                 Rigid([](Context gtx) {
                   return layout::Spacer{Dp(2), Dp(0)}.Layout(gtx);
                 }),
                 Rigid([&](Context gtx) { return winButton(gtx, closeBtn, WinIcon::Close); }),
             });
  });
  return {{w, h}};
}

// Uses the given background with OnPrimary text, rounded corners and 14sp text.
Dimensions UI::primaryButton(const Context& gtx, widget::Clickable& btn, std::string_view text,
                             NRGBA bg) {
  material::ButtonStyle b = material::Button(th, btn, text);
  b.Background = bg;
  b.Color = m.pal().OnPrimary;
  b.CornerRadius = Dp(6);
  b.Inset = layout::Inset{Dp(6), Dp(6), Dp(16), Dp(16)};
  b.TextSize = Sp(14);
  return b.Layout(gtx);
}

// Same shape as primaryButton, but drawn in the surface colours.
Dimensions UI::toolButton(const Context& gtx, widget::Clickable& btn, std::string_view text) {
  material::ButtonStyle b = material::Button(th, btn, text);
  b.Background = m.pal().Surface;
  b.Color = m.pal().Fg;
  b.CornerRadius = Dp(6);
  b.Inset = layout::Inset{Dp(6), Dp(6), Dp(12), Dp(12)};
  b.TextSize = Sp(14);
  return b.Layout(gtx);
}

// Exact constraints make the button square, which drawWinIcon relies on. The closure captures only
// this and one record, per the note above the row views.
Dimensions UI::winButton(Context gtx, widget::Clickable& btn, WinIcon kind) {
  const int s = gtx.Dp(Dp(28));
  gtx.Constraints = layout::Exact({s, s});
  const struct {
    widget::Clickable& btn;
    int s;
    WinIcon kind;
    bool isClose;
  } r{btn, s, kind, kind == WinIcon::Close};
  return btn.Layout(gtx, [this, &r](Context gtx) {
    if (r.btn.Hovered() || gtx.Focused(&r.btn)) {
      // Only the close button highlights in Error. The others get a translucent white overlay.
      fillRoundRect(gtx, r.isClose ? m.pal().Error : NRGBA{255, 255, 255, 51}, r.s, r.s, 5);
    }
    // Focus alone does not turn the close cross white: only the pointer.
    const NRGBA c = r.isClose && r.btn.Hovered() ? m.pal().OnPrimary : m.pal().ToolbarFg;
    drawWinIcon(gtx, c, r.kind);
    return Dimensions{{r.s, r.s}};
  });
}

// The file list pane.

material::ListStyle UI::fileListStyle() {
  // The list and layoutColumns both take this style, so the headings reserve the same scroll bar
  // width as the rows.
  material::ListStyle ls = material::List(th, list);
  ls.Scrollbar.Track = {Dp(2), Dp(2), NRGBA{}};
  ls.Scrollbar.Indicator.MajorMinLen = th.FingerSize;
  ls.Scrollbar.Indicator.MinorWidth = Dp(6);
  ls.Scrollbar.Indicator.CornerRadius = Dp(3);
  NRGBA fg = th.Palette.Fg;
  // The indicator reuses the theme foreground, fainter at rest (alpha 150) than when hovered
  // (alpha 200).
  fg.A = 150;
  ls.Scrollbar.Indicator.Color = fg;
  fg.A = 200;
  ls.Scrollbar.Indicator.HoverColor = fg;
  return ls;
}

// Fills the pane with Surface, then places the heading row above whatever height is left. With no
// files that space shows the empty notice. Otherwise it shows the scrolling list, one layoutRow
// call per file index.
Dimensions UI::layoutList(const Context& gtx, const UIStrings& s) {
  drawRect(gtx, m.pal().Surface, gtx.Constraints.Max.X, gtx.Constraints.Max.Y);
  return layout::Flex{.Axis = layout::Vertical}.Layout(
      gtx, {Rigid([&](Context gtx) { return layoutColumns(gtx, s); }), Flexed(1, [&](Context gtx) {
              if (m.files.empty()) return layoutEmpty(gtx, s);
              return fileListStyle().Layout(
                  gtx, static_cast<int>(m.files.size()),
                  [&](Context gtx, int i) { return layoutRow(gtx, i, s); });
            })});
}

Dimensions UI::layoutColumns(Context gtx, const UIStrings& s) {
  const int h = gtx.Dp(Dp(30));
  const int w = gtx.Constraints.Max.X;
  gtx.Constraints.Min.Y = gtx.Constraints.Max.Y = h;
  gtx.Constraints.Min.X = w;
  // The heading band is SurfaceAlt, with a one-pixel Border line at its bottom row, h - 1.
  drawRect(gtx, m.pal().SurfaceAlt, w, h);
  {
    op::TransformStack t = op::Offset({0, h - 1}).Push(*gtx.Ops);
    drawRect(gtx, m.pal().Border, w, 1);
    t.Pop();
  }
  // The rows below leave room for the list's scroll bar at their right
  // whether or not it shows; the headings leave the same, so that each sits
  // over its column.
  Context cols = gtx;
  // For example, a 600-pixel pane and a 10-pixel scroll bar leave 590 pixels for the headings. The
  // max keeps a narrow pane from going negative.
  cols.Constraints.Min.X = cols.Constraints.Max.X =
      std::max(0, w - gtx.Dp(fileListStyle().Scrollbar.Width()));
  layout::Layout(layout::Direction::Center, cols, [&](Context gtx) {
    // Headings use the same three-column layout as the rows, bold in FgDim.
    return rowContent(gtx, s.ColName, s.ColSize, s.ColStatus, m.pal().FgDim, true);
  });
  return {{w, h}};
}

// The views' closures capture at most two pointers (here the UI and one
// record of the row), so that each fits in a layout::Widget without a heap
// allocation: the window lays them out afresh every frame.

namespace {
// The shares of a row's width that the name, size and status columns take,
// in the headings and in every row alike.
constexpr float kNameColumn = 0.56f;
// The shares sum to 1, so the columns fill the row. Changing one means rebalancing the others, in
// headings and rows at once.
constexpr float kSizeColumn = 0.22f;
constexpr float kStatusColumn = 0.22f;

// Carries the three texts and their style, so each column closure needs only this and a reference
// to one record.
struct rowCells {
  std::string_view a, b, c;
  NRGBA color;
  bool bold;
};
}  // namespace

// Lays the name column out aligned to the start and the size and status columns aligned to the
// end. Each is one line with the same colour and weight.
Dimensions UI::rowContent(const Context& gtx, std::string_view a, std::string_view b,
                          std::string_view c, NRGBA color, bool bold) {
  const rowCells r{a, b, c, color, bold};
  return layout::Inset{Dp(0), Dp(0), Dp(14), Dp(14)}.Layout(gtx, [this, &r](Context gtx) {
    return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
        gtx, {Flexed(kNameColumn,
                     [this, &r](Context gtx) { return cell(gtx, r.a, r.color, r.bold, false); }),
              Flexed(kSizeColumn,
                     [this, &r](Context gtx) { return cell(gtx, r.b, r.color, r.bold, true); }),
              Flexed(kStatusColumn,
                     [this, &r](Context gtx) { return cell(gtx, r.c, r.color, r.bold, true); })});
  });
}

Dimensions UI::layoutRow(Context gtx, int i, const UIStrings& s) {
  // The first row of a frame starts the range, and later rows only widen it. For example, rows 3
  // to 7 laid out leave first = 3 and end = 8.
  if (rowsEndNow == rowsFirstNow) {
    rowsFirstNow = i;
    rowsEndNow = i + 1;
  } else {
    rowsFirstNow = std::min(rowsFirstNow, i);
    rowsEndNow = std::max(rowsEndNow, i + 1);
  }
  const FileItem& f = m.files[static_cast<size_t>(i)];
  struct row {
    int i;
    const FileItem& f;
    const UIStrings& s;
    NRGBA state;
  } r{i, f, s, {}};
  // Indexes rowClicks by file, so it relies on rowClicks holding an entry for every file, which
  // the syncRows call before layout is there for.
  return rowClicks[static_cast<size_t>(i)].Layout(gtx, [this, &r](Context gtx) {
    const int h = gtx.Dp(Dp(34));
    gtx.Constraints.Min.Y = h;
    gtx.Constraints.Min.X = gtx.Constraints.Max.X;
    // Odd rows are striped. The selected row overrides both stripes.
    NRGBA bg = r.i % 2 == 1 ? m.pal().SurfaceAlt : m.pal().Surface;
    if (r.i == m.selected) bg = m.pal().Selection;
    drawRect(gtx, bg, gtx.Constraints.Max.X, h);
    // A status other than the four listed keeps FgDim.
    NRGBA state = m.pal().FgDim;
    switch (r.f.Status) {
      case StatusWaiting:
        state = m.pal().Waiting;
        break;
      case StatusConverting:
        state = m.pal().Primary;
        break;
      case StatusDone:
        state = m.pal().Success;
        break;
      case StatusError:
        state = m.pal().Error;
        break;
    }
    // Stored in the record, so the inner closure captures only this and r.
    r.state = state;
    return layout::Layout(layout::Direction::Center, gtx, [this, &r](Context gtx) {
      return rowContentStatus(gtx, r.i, r.f, r.state, r.s);
    });
  });
}

Dimensions UI::rowContentStatus(const Context& gtx, int i, const FileItem& f, NRGBA stateColor,
                                const UIStrings& s) {
  auto deleteControl = [&](Context gtx) {
    const int sz = gtx.Dp(Dp(8));
    // Rows that are not selected get an 8dp spacer of the control's size, so their names stay in
    // line with the selected row's.
    if (i != m.selected) return layout::Spacer{Dp(8), Dp(8)}.Layout(gtx);
    gtx.Constraints = layout::Exact({sz, sz});
    return deleteBtn.Layout(gtx, [&](Context gtx) {
      // On its hover circle the cross turns to the colour drawn on Error, as
      // the close button's does: red on red would leave a plain dot.
      NRGBA cross = m.pal().Error;
      if (deleteBtn.Hovered() || gtx.Focused(&deleteBtn)) {
        fillRoundRect(gtx, m.pal().Error, sz, sz, sz / 2);
        cross = m.pal().OnPrimary;
      }
      drawCross(gtx, cross, sz, sz);
      return Dimensions{{sz, sz}};
    });
  };
  // The size text is owned by this record. It lives on this stack frame, which outlasts the layout
  // calls that read it.
  const struct {
    const FileItem& f;
    const std::string size;
    const decltype(deleteControl)& del;
    std::string_view status;
    NRGBA stateColor;
  } r{f, humanSize(f.Size), deleteControl, f.statusText(s), stateColor};
  return layout::Inset{Dp(0), Dp(0), Dp(14), Dp(14)}.Layout(gtx, [this, &r](Context gtx) {
    return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
        gtx,
        {Flexed(kNameColumn,
                [this, &r](Context gtx) {
                  return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
                      gtx, {Rigid(r.del), Rigid([](Context gtx) {
                              return layout::Spacer{Dp(8), Dp(0)}.Layout(gtx);
                            }),
                            Flexed(1, [this, &r](Context gtx) {
                              return cell(gtx, r.f.Name, m.pal().Fg, false, false);
                            })});
                }),
         Flexed(kSizeColumn,
                [this, &r](Context gtx) { return cell(gtx, r.size, m.pal().FgDim, false, true); }),
         Flexed(kStatusColumn, [this, &r](Context gtx) {
           return cell(gtx, r.status, r.stateColor, false, true);
         })});
  });
}

// One line per cell. alignEnd puts the text at the end of its column, and bold sets the weight.
Dimensions UI::cell(const Context& gtx, std::string_view txt, NRGBA color, bool bold,
                    bool alignEnd) {
  material::LabelStyle l = material::Label(th, Sp(13.5f), txt);
  l.Color = color;
  l.MaxLines = 1;
  l.Alignment = alignEnd ? text::End : text::Start;
  l.Font.Weight = bold ? font::Bold : font::Normal;
  return l.Layout(gtx);
}

// Takes the whole pane so the notice can be centred in it. The label is stretched to the inset
// width so that middle alignment centres each wrapped line.
Dimensions UI::layoutEmpty(Context gtx, const UIStrings& s) {
  gtx.Constraints.Min = gtx.Constraints.Max;
  return layout::Layout(layout::Direction::Center, gtx, [&](Context gtx) {
    return layout::Inset{Dp(0), Dp(0), Dp(40), Dp(40)}.Layout(gtx, [&](Context gtx) {
      gtx.Constraints.Min.X = gtx.Constraints.Max.X;
      material::LabelStyle l = material::Label(th, Sp(14), s.EmptyList);
      l.Color = m.pal().FgDim;
      l.Alignment = text::Middle;
      return l.Layout(gtx);
    });
  });
}

Dimensions UI::layoutDropHint(const Context& gtx, const UIStrings& s) {
  // A translucent tint over the whole window. It lies over the list while a drag hovers.
  paint::Fill(*gtx.Ops, NRGBA{224, 49, 55, 34});
  Context c = gtx;
  c.Constraints.Min = c.Constraints.Max;
  return layout::Layout(layout::Direction::Center, c, [&](Context gtx) {
    material::LabelStyle l = material::Label(th, Sp(18), s.DropHint);
    l.Color = m.pal().Primary;
    l.Font.Weight = font::Bold;
    return l.Layout(gtx);
  });
}

}  // namespace kmconverter
