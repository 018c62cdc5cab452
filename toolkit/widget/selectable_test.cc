// Selectable text through a real router: clicks, keys and the clipboard.
#include "toolkit/widget/selectable.h"

#include <gtest/gtest.h>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/io/transfer/transfer.h"
#include "toolkit/layout/testing.h"
#include "toolkit/op/paint/paint.h"

namespace toolkit::widget {
namespace {

using namespace std::chrono_literals;
namespace iops = ::toolkit::internal::ops;
namespace key = io::key;
namespace pointer = io::pointer;

// One shaper of the built-in fonts alone, built once and shared by every test, so glyph positions
// are the same on every machine.
text::Shaper& TestShaper() {
  static text::Shaper s =
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())});
  return s;
}

// A colour used nowhere else, so SelectionPaints can tell selection paint apart from text paint.
const image::NRGBA kSelection{9, 9, 9, 99};

struct Fixture {
  layout::testing::Frame f;
  Selectable s;
  // A view laid out like the selectable's, for coordinates of runes.
  stringSource src;
  // ref shares none of the selectable's state; it only turns rune indices into points.
  textView ref;
  std::vector<layout::testing::WalkedOp> walk;
  std::chrono::nanoseconds t{1s};

  explicit Fixture(std::string txt) : src(txt) {
    s.SetText(txt);
    ref.SetSource(&src);
    // ref is laid out with the same constraints, shaper, font and size as the selectable, so its
    // coordinates match the selectable's runes.
    ref.Layout(f.Context({{0, 0}, {400, 400}}), TestShaper(), {}, unit::Sp(16));
    Frame();
  }
  void Frame() {
    // Each frame advances the clock by 10 ms, so gesture timing sees time pass between frames.
    f.Now += 10ms;
    layout::Context gtx = f.Context({{0, 0}, {400, 400}});
    // The two materials are recorded macros, one setting the text colour and one the selection
    // colour, and are passed as calls.
    op::MacroOp m = op::Record(f.Ops);
    op::paint::ColorOp{{1, 1, 1, 255}}.Add(f.Ops);
    op::CallOp textM = m.Stop();
    m = op::Record(f.Ops);
    op::paint::ColorOp{kSelection}.Add(f.Ops);
    op::CallOp selM = m.Stop();
    s.Layout(gtx, TestShaper(), {}, unit::Sp(16), textM, selM);
    f.Submit();
    walk = layout::testing::Walk(f.Ops);
  }
  // Where rune r's caret sits, a little inside its line.
  image::Point At(int r) {
    combinedPos p = ref.index().closestToRune(r);
    // Raising the point 3 pixels from the caret position keeps the click inside the rune's line.
    return {text::Round(p.x), p.y - 3};
  }
  void Click(image::Point p, key::Modifiers mods = {}, std::chrono::nanoseconds gap = 500ms) {
    // The default 500 ms gap keeps clicks separate; the tests pass 50 ms to make double and triple
    // clicks.
    t += gap;
    for (pointer::Kind k : {pointer::Press, pointer::Release}) {
      pointer::Event e;
      e.Kind = k;
      e.Position = {float(p.X), float(p.Y)};
      e.Time = t;
      e.Modifiers = mods;
      e.Buttons = k == pointer::Press ? pointer::ButtonPrimary : pointer::Buttons{};
      f.Router.Queue(e);
    }
  }
  // Press and release are both queued; only the press moves or copies anything.
  void Key(std::string_view name, key::Modifiers mods = {}) {
    f.Router.Queue(key::Event{key::Name(name), mods, key::Press});
    f.Router.Queue(key::Event{key::Name(name), mods, key::Release});
  }
  int SelectionPaints() const {
    int n = 0;
    // A selection paint is the selection colour followed directly by a paint op.
    for (size_t i = 0; i + 1 < walk.size(); i++) {
      if (walk[i].Code == iops::OpColor && walk[i].Color == kSelection &&
          walk[i + 1].Code == iops::OpPaint)
        n++;
    }
    return n;
  }
};

TEST(Selectable, ClicksSelectWordsAndLines) {
  Fixture x("hello big world\nsecond line");
  // Rune 7 lies inside big, so the double click below selects that word.
  x.Click(x.At(7));
  x.Frame();
  EXPECT_TRUE(x.s.Focused());
  EXPECT_EQ(x.s.Selection(), std::make_pair(7, 7));
  // A double click selects the word, a triple click the line.
  x.Click(x.At(7), {}, 50ms);
  x.Frame();
  EXPECT_EQ(x.s.SelectedText(), "big");
  x.Click(x.At(7), {}, 50ms);
  x.Frame();
  EXPECT_EQ(x.s.SelectedText(), "hello big world");
}

TEST(Selectable, ShiftClickExtendsFromTheFartherEnd) {
  Fixture x("hello big world");
  x.Click(x.At(2));
  x.Frame();
  // The start moves to 9 and the end stays at 2, giving llo big.
  x.Click(x.At(9), key::ModShift);
  x.Frame();
  EXPECT_EQ(x.s.SelectedText(), "llo big");
  // From (9, 2), the click at 12 leaves the end at 2 as the farther anchor, so the selection grows
  // to rune 12.
  x.Click(x.At(12), key::ModShift);
  x.Frame();
  EXPECT_EQ(x.s.SelectedText(), "llo big wo");
}

TEST(Selectable, SelectionIsPaintedOnlyWhileFocused) {
  Fixture x("hello");
  x.s.SetCaret(0, 5);
  x.Frame();
  // The selection is set but nothing has given focus yet, so it is not painted.
  EXPECT_EQ(x.SelectionPaints(), 0);
  x.f.Router.Source().Execute(key::FocusCmd{&x.s});
  x.Frame();
  x.Frame();
  // Exactly one selection paint is expected, for the single-line selection.
  EXPECT_EQ(x.SelectionPaints(), 1);
}

TEST(Selectable, KeysMoveSelectAndCopy) {
  Fixture x("hello big world");
  x.f.Router.Source().Execute(key::FocusCmd{&x.s});
  x.Frame();
  // Ctrl+C with nothing selected sends nothing.
  x.Key("C", key::ModCtrl);
  x.Frame();
  EXPECT_FALSE(x.f.Router.WriteClipboard().has_value());

  x.Key(key::NameRightArrow);
  // The caret sits at 1; two Shift+Right steps move the start to 3 with the end left at 1,
  // selecting el.
  x.Key(key::NameRightArrow, key::ModShift);
  x.Key(key::NameRightArrow, key::ModShift);
  x.Frame();
  EXPECT_EQ(x.s.SelectedText(), "el");
  x.Key("X", key::ModCtrl);
  x.Frame();
  auto w = x.f.Router.WriteClipboard();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Type, "application/text");
  EXPECT_EQ(w->Data, "el");
  // Cutting copies only.
  EXPECT_EQ(x.s.Text(), "hello big world");

  // Ctrl+Shift+Right extends the start by a word, from 3 to the end of hello at 5.
  x.Key(key::NameRightArrow, key::ModCtrl | key::ModShift);
  x.Frame();
  EXPECT_EQ(x.s.Selection().first, 5);
  // End collapses the caret to the line's end, rune 15.
  x.Key(key::NameEnd);
  x.Frame();
  EXPECT_EQ(x.s.Selection(), std::make_pair(15, 15));
  x.Key("A", key::ModCtrl);
  x.Frame();
  EXPECT_EQ(x.s.SelectedText(), "hello big world");
}

TEST(Selectable, RightToLeftLocaleReversesTheArrows) {
  Fixture x("abc");
  x.f.Locale.Direction = io::system::RTL;
  x.f.Router.Source().Execute(key::FocusCmd{&x.s});
  x.Frame();
  // The caret is reset to 0 after the first frame so the arrow's step starts from a known place.
  x.s.SetCaret(0, 0);
  x.Key(key::NameLeftArrow);
  x.Frame();
  EXPECT_EQ(x.s.Selection(), std::make_pair(1, 1));
}

TEST(Selectable, SameTextKeepsTheSelection) {
  Fixture x("hello");
  x.s.SetCaret(1, 3);
  // Setting the same text again keeps the caret that was just set.
  x.s.SetText("hello");
  EXPECT_EQ(x.s.Selection(), std::make_pair(1, 3));
  // New text replaces the source, and Text reports it after a frame.
  x.s.SetText("other text");
  x.Frame();
  EXPECT_EQ(x.s.Text(), "other text");
}

}  // namespace
}  // namespace toolkit::widget
