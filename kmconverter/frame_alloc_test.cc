// A steady frame of the window allocates nothing: the views, the widgets and
// the router keep their storage from one frame to the next.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kmconverter/test_util.h"
#include "kmconverter/ui.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/layout/testing.h"

// From the sanitizer runtime, when there is one.
extern "C" [[gnu::weak]] void __sanitizer_print_stack_trace();

namespace {
std::atomic<long> allocations{0};
// KM_ALLOC_TRACE set: each allocation of the first counted frame prints its
// stack (sanitizer builds), which names what a failing case allocates.
std::atomic<bool> tracing{false};
}  // namespace

// Not inlined, so that the compiler does not pair malloc and free across
// the replaced operators (-Wmismatched-new-delete). Every plain form is
// replaced, so that all of them meet the same free.
[[gnu::noinline]] void* countedNew(std::size_t n) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (tracing.exchange(false) && __sanitizer_print_stack_trace != nullptr) {
    std::fprintf(stderr, "allocation of %zu bytes:\n", n);
    __sanitizer_print_stack_trace();
    tracing = true;
  }
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = countedNew(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  if (void* p = countedNew(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return countedNew(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return countedNew(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kmconverter {
namespace {

namespace lt = toolkit::layout::testing;

class FrameAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = newUI(nullptr);
    ui_->m.configFile = dir_ / "config.ini";
    ui_->m.outputDir = dir_ / "out";
  }

  // One frame as the loop runs it.
  void frame() {
    ui_->frame(f_.Context(layout::Exact({760, 520})));
    f_.Submit();
  }

  // The allocations of five frames after three to warm up.
  long steadyAllocations() {
    for (int i = 0; i < 3; i++) frame();
    const long before = allocations.load();
    tracing = std::getenv("KM_ALLOC_TRACE") != nullptr;
    frame();
    tracing = false;
    for (int i = 0; i < 4; i++) frame();
    return allocations.load() - before;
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
  ui_->m.outputDir = "/home/u/Videos/cctv";
  EXPECT_EQ(steadyAllocations(), 0);
  // The frames drew what they should, and the counter counts.
  const long before = allocations.load();
  const auto walk = lt::Walk(f_.Ops);
  EXPECT_GT(allocations.load() - before, 0);
  EXPECT_TRUE(lt::Has(walk, "clip0.avi"));
  EXPECT_TRUE(lt::Has(walk, "16:9"));
  EXPECT_TRUE(lt::Has(walk, "…/Videos/cctv"));
}

// The folder entry cut to fit is made once, not every frame.
TEST_F(FrameAllocTest, TheMenuWithAFolderTooLongForItsEntry) {
  ui_->menuOpen = true;
  ui_->m.outputDir = "/srv/" + std::string(60, 'a') + "/" + std::string(54, 'b');
  EXPECT_EQ(steadyAllocations(), 0);
  const auto walk = lt::Walk(f_.Ops);
  EXPECT_FALSE(lt::Has(walk, "…/" + std::string(60, 'a') + "/" + std::string(54, 'b')));
  EXPECT_TRUE(lt::Has(walk, "16:9"));
}

TEST_F(FrameAllocTest, TheAboutBox) {
  ui_->aboutOpen = true;
  EXPECT_EQ(steadyAllocations(), 0);
  EXPECT_TRUE(lt::Has(lt::Walk(f_.Ops), aboutText(tr(ui_->m.lang))));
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
