// A steady frame of the window allocates nothing: the views, the widgets and
// the router keep their storage from one frame to the next.

#include <cstdlib>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/alloc_testing.h"
#include "kmconverter/test_util.h"
#include "kmconverter/ui.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/layout/testing.h"

namespace kmconverter {
namespace {

namespace lt = toolkit::layout::testing;

class FrameAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = newUI(nullptr);
    ui_->m.configFile = dir_ / "config.ini";
    ui_->m.setOutputDir(dir_ / "out");
  }

  // One frame as the loop runs it.
  void frame() {
    ui_->frame(f_.Context(layout::Exact({760, 520})));
    f_.Submit();
  }

  // The allocations of five frames after three to warm up.
  long steadyAllocations() {
    for (int i = 0; i < 3; i++) frame();
    const long before = base::testing::Allocations();
    base::testing::TraceAllocations(std::getenv("KM_ALLOC_TRACE") != nullptr);
    frame();
    base::testing::TraceAllocations(false);
    for (int i = 0; i < 4; i++) frame();
    return base::testing::Allocations() - before;
  }

  testing::TempDir dir_;
  std::unique_ptr<UI> ui_;
  lt::Frame f_;
};

// The usual causes of a new allocation: a label or button style given a
// std::string of its own, a closure that captures more than two pointers (a
// heap-held layout::Widget), or a container built afresh in a view rather
// than kept in the UI.
TEST_F(FrameAllocTest, EmptyList) { EXPECT_EQ(steadyAllocations(), 0); }

TEST_F(FrameAllocTest, TwentyRowsWithTheMenuOpen) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; i++) {
    paths.push_back(dir_ / ("clip" + std::to_string(i) + ".avi"));
    testing::writeFile(paths.back(), "x");
  }
  ui_->m.addFiles(paths);
  ui_->m.selected = 2;  // its row shows the delete control
  ui_->menuOpen = true;
  ui_->m.setOutputDir("/home/u/Videos/cctv");
  EXPECT_EQ(steadyAllocations(), 0);
  // The frames drew what they should, and the counter counts.
  const long before = base::testing::Allocations();
  const auto walk = lt::Walk(f_.Ops);
  EXPECT_GT(base::testing::Allocations() - before, 0);
  EXPECT_TRUE(lt::Has(walk, "clip0.avi"));
  EXPECT_TRUE(lt::Has(walk, "16:9"));
  EXPECT_TRUE(lt::Has(walk, "…/Videos/cctv"));
}

// The folder entry cut to fit is made once, not every frame.
TEST_F(FrameAllocTest, TheMenuWithAFolderTooLongForItsEntry) {
  ui_->menuOpen = true;
  ui_->m.setOutputDir("/srv/" + std::string(60, 'a') + "/" + std::string(54, 'b'));
  EXPECT_EQ(steadyAllocations(), 0);
  const auto walk = lt::Walk(f_.Ops);
  EXPECT_FALSE(lt::Has(walk, "…/" + std::string(60, 'a') + "/" + std::string(54, 'b')));
  EXPECT_TRUE(lt::Has(walk, "16:9"));
}

TEST_F(FrameAllocTest, TheAboutBox) {
  ui_->aboutOpen = true;
  EXPECT_EQ(steadyAllocations(), 0);
  EXPECT_TRUE(lt::Has(lt::Walk(f_.Ops), aboutText(tr(ui_->m.lang()))));
}

// A pointer resting over the window: every frame the router hit-tests it
// again and compares the handlers under it with those of the last frame,
// which must reuse the pointer's lists and the router's own.
TEST_F(FrameAllocTest, ThePointerOverAButtonOrARow) {
  namespace pointer = toolkit::io::pointer;
  testing::writeFile(dir_ / "a.avi", "x");
  ui_->m.addFiles({dir_ / "a.avi"});
  frame();
  const struct {
    toolkit::f32::Point at;
    const widget::Clickable& under;
  } cases[] = {{{150, 24}, ui_->addBtn}, {{300, 90}, ui_->rowClicks.front()}};
  for (const auto& c : cases) {
    pointer::Event e;
    e.Kind = pointer::Move;
    e.Position = c.at;
    f_.Router.Queue(toolkit::io::input::Event(e));
    EXPECT_EQ(steadyAllocations(), 0);
    EXPECT_TRUE(c.under.Hovered());
  }
}

}  // namespace
}  // namespace kmconverter
