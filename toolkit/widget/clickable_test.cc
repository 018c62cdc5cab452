// Clicks from the pointer and the keyboard through a real router.
#include "toolkit/widget/clickable.h"

#include <gtest/gtest.h>

#include "toolkit/layout/testing.h"

namespace toolkit::widget {
namespace {

using namespace std::chrono_literals;
namespace key = io::key;
namespace pointer = io::pointer;

// Each test builds its own fixture; the tests treat (10, 10) as inside the 100 by 50 child and x
// 150 as outside it.
struct Fixture {
  layout::testing::Frame f;
  Clickable c;
  layout::testing::Probe child{"child", {100, 50}};

  // One frame: the clicks taken before layout, as the application does.
  int Frame(std::chrono::milliseconds advance = 10ms) {
    // The clock moves before the context is made, so a long advance is seen by the frame it is
    // passed to, as the history test needs.
    f.Now += advance;
    layout::Context gtx = f.Context({{0, 0}, {200, 200}});
    int clicks = 0;
    while (c.Clicked(gtx)) clicks++;
    // Clicked runs before Layout, so the count holds the events queued since the previous frame.
    c.Layout(gtx, child.W());
    f.Submit();
    return clicks;
  }
  void Key(std::string_view name, key::State s) {
    f.Router.Queue(key::Event{key::Name(name), {}, s});
  }
  // A null tag clears focus; any other tag focuses the fixture's clickable.
  void Focus(const void* tag) {
    if (tag == nullptr) {
      f.Router.Source().Execute(key::FocusCmd{});
    } else {
      f.Router.Source().Execute(key::FocusCmd{&c});
    }
  }
};

TEST(Clickable, PointerClickIsReportedOnce) {
  Fixture x;
  // The first frame declares the clickable's area; events queued after it are reported by the next
  // frame.
  x.Frame();
  x.f.Pointer(pointer::Press, 10, 10);
  x.f.Pointer(pointer::Release, 10, 10);
  EXPECT_EQ(x.Frame(), 1);
  // A click is reported in one frame only.
  EXPECT_EQ(x.Frame(), 0);
  ASSERT_EQ(x.c.History().size(), 1u);
  EXPECT_EQ(x.c.History()[0].Position, image::Pt(10, 10));
  EXPECT_NE(x.c.History()[0].End, std::chrono::steady_clock::time_point{});
  // Two clicks in one frame take two calls.
  for (int i = 0; i < 2; i++) {
    x.f.Pointer(pointer::Press, 10, 10);
    x.f.Pointer(pointer::Release, 10, 10);
  }
  EXPECT_EQ(x.Frame(), 2);
  // Ended presses leave the history a second after their end.
  x.Frame(1100ms);
  EXPECT_TRUE(x.c.History().empty());
}

TEST(Clickable, ReleaseOutsideCancelsThePress) {
  Fixture x;
  x.Frame();
  // Moving in first makes the press start over the area; moving out before the release ends it
  // outside.
  x.f.Pointer(pointer::Move, 10, 10);
  x.f.Pointer(pointer::Press, 10, 10);
  x.f.Pointer(pointer::Move, 150, 10);
  x.f.Pointer(pointer::Release, 150, 10);
  EXPECT_EQ(x.Frame(), 0);
  ASSERT_EQ(x.c.History().size(), 1u);
  // The press stays in the history, marked cancelled rather than removed.
  EXPECT_TRUE(x.c.History()[0].Cancelled);
  EXPECT_FALSE(x.c.Hovered());
}

TEST(Clickable, HoverFollowsThePointer) {
  Fixture x;
  x.Frame();
  x.f.Pointer(pointer::Move, 10, 10);
  x.Frame();
  EXPECT_TRUE(x.c.Hovered());
  x.f.Pointer(pointer::Move, 150, 10);
  x.Frame();
  EXPECT_FALSE(x.c.Hovered());
}

TEST(Clickable, ReturnAndSpaceWhileFocused) {
  struct Step {
    std::string_view name;
    key::State state;
  };
  struct Case {
    const char* name;
    bool focused;
    std::vector<Step> steps;
    int clicks;
  };
  // clang-format off
  const Case cases[] = {
      {"return", true, {{key::NameReturn, key::Press}, {key::NameReturn, key::Release}}, 1},
      {"space", true, {{key::NameSpace, key::Press}, {key::NameSpace, key::Release}}, 1},
      {"the last press counts",
       true,
       {{key::NameSpace, key::Press}, {key::NameReturn, key::Press}, {key::NameReturn, key::Release}},
       1},
      {"release of another key", true, {{key::NameSpace, key::Press}, {key::NameReturn, key::Release}}, 0},
      {"not focused", false, {{key::NameReturn, key::Press}, {key::NameReturn, key::Release}}, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps focus and held keys from carrying over.
    Fixture x;
    x.Frame();
    // Focus is asked for after the area exists; the next frame applies it before any key is
    // queued.
    if (c.focused) x.Focus(&x.c);
    x.Frame();
    for (const Step& s : c.steps) x.Key(s.name, s.state);
    EXPECT_EQ(x.Frame(), c.clicks);
  }
}

// Return goes down while focused; after focus leaves and comes back, its release no longer counts
// as a click.
TEST(Clickable, GainingFocusForgetsAHeldKey) {
  Fixture x;
  x.Frame();
  x.Focus(&x.c);
  x.Frame();
  x.Key(key::NameReturn, key::Press);
  x.Frame();
  x.Focus(nullptr);
  x.Frame();
  x.Focus(&x.c);
  x.Frame();
  x.Key(key::NameReturn, key::Release);
  EXPECT_EQ(x.Frame(), 0);
}

TEST(Clickable, DisabledSourceGivesNoClicks) {
  Fixture x;
  x.Frame();
  x.f.Pointer(pointer::Press, 10, 10);
  x.f.Pointer(pointer::Release, 10, 10);
  // A disabled context keeps the queued press and release from becoming a click.
  layout::Context gtx = x.f.Context({{0, 0}, {200, 200}}).Disabled();
  EXPECT_FALSE(x.c.Clicked(gtx));
  x.c.Layout(gtx, x.child.W());
  // The area is still declared, marked disabled.
  auto walk = layout::testing::Walk(x.f.Ops);
  auto enabled = layout::testing::OfCode(walk, ::toolkit::internal::ops::OpSemanticEnabled);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].Byte, 0);
}

TEST(Clickable, RequestedClick) {
  Fixture x;
  // Two requests before any frame merge into one reported click.
  x.c.Click();
  x.c.Click();
  EXPECT_EQ(x.Frame(), 1);
}

}  // namespace
}  // namespace toolkit::widget
