// Partial redraws on a real window surface that keeps its back buffer across
// swaps (Mesa's llvmpipe under the X server that ./test.sh starts): after
// every frame the window holds exactly the pixels that a whole frame, drawn
// by a fresh renderer into a second window, gives. Both windows are
// redirected off screen (Composite), so the pixels read back are their own
// whatever other windows the server shows beside or over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/gpu/damage.h"
#include "toolkit/gpu/gpu.h"
#include "toolkit/gpu/rendering.h"
#include "toolkit/gpu/testing.h"
#include "toolkit/internal/egl/egl.h"
#include "toolkit/internal/egl/testing.h"
#include "toolkit/internal/gl/gl.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/text/shaper.h"

// After gtest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

// NOTE: as in render_test.cc: AddressSanitizer's interception of
// __tls_get_addr can crash the leak check at exit with the GL driver loaded.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace toolkit::gpu {
namespace {

namespace egl = toolkit::internal::egl;
namespace gl = toolkit::internal::gl;
namespace clip = op::clip;
namespace paint = op::paint;
using f32::Pt;

constexpr int kW = 200, kH = 120;
constexpr int kRowH = 12;
constexpr int kRows = 30;
constexpr image::NRGBA kWhite{255, 255, 255, 255};
constexpr image::NRGBA kGrey{238, 238, 238, 255};
constexpr image::NRGBA kHover{200, 220, 250, 255};

// What a frame of the list-like scene shows.
struct scene {
  int hover = 2;                             // The highlighted row, -1 for none.
  image::NRGBA badge{220, 40, 40, 255};      // A mark drawn between the rows.
  bool extra = false;                        // One more translucent fill.
  int scroll = 0;                            // Whole pixels the rows move up.
  bool stamp = false;                        // A text that stays over the list.
  std::string label = "abc";                 // Row 4's text.
  image::Point size{kW, kH};                 // The frame's size.
  float layerOpacity = 0;                    // 0: no opacity layer.
  image::NRGBA layerColour{0, 128, 0, 255};  // Inside the layer.
};

using testing::FillRect;
using testing::PopOpacity;
using testing::PushOpacity;

class texts {
 public:
  texts()
      : shaper_(text::NewShaper(
            {text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())})) {}
  // The outline of s at 10 px, relative to its baseline origin.
  clip::PathSpec outline(const std::string& s) {
    text::Parameters params;
    params.PxPerEm = 10 << 6;
    params.MaxWidth = 1000;
    shaper_.LayoutString(params, s);
    glyphs_.clear();
    while (std::optional<text::Glyph> g = shaper_.NextGlyph()) glyphs_.push_back(*g);
    return shaper_.Shape(glyphs_);
  }

 private:
  text::Shaper shaper_;
  std::vector<text::Glyph> glyphs_;
};

image::Rectangle rowRect(int i, int scroll) {
  return image::Rect(4, 20 + i * kRowH - scroll, kW - 10, 20 + (i + 1) * kRowH - scroll);
}

// A toolbar, a list of rows in alternating colours on a white background
// with a text in each, a badge, and optionally a translucent fill and an
// opacity layer: the shape of the application's window.
void build(op::Ops& o, texts& t, const scene& s) {
  o.Reset();
  FillRect(o, image::Rect(0, 0, kW, 16), {33, 150, 243, 255});
  clip::Stack list = clip::Rect(image::Rect(0, 16, kW, kH)).Push(o);
  FillRect(o, image::Rect(0, 16, kW, kH), kWhite);
  for (int i = 0; i < kRows; i++) {
    image::Rectangle r = rowRect(i, s.scroll);
    // Only the rows in view, as a list draws them.
    if (!r.Overlaps(image::Rect(0, 16, kW, kH))) continue;
    FillRect(o, r, i == s.hover ? kHover : i % 2 == 0 ? kWhite : kGrey);
    std::string label = i == 4 ? s.label : "row " + std::to_string(i);
    op::TransformStack at = op::Offset({r.Min.X + 3, r.Max.Y - 3}).Push(o);
    paint::FillShape(o, {20, 20, 20, 255}, clip::Outline{t.outline(label)}.Op());
    at.Pop();
  }
  if (s.stamp) {
    op::TransformStack at = op::Offset({120, 90}).Push(o);
    paint::FillShape(o, {200, 0, 0, 255}, clip::Outline{t.outline("stay")}.Op());
    at.Pop();
  }
  list.Pop();
  FillRect(o, image::Rect(150, 50, 160, 60), s.badge);
  if (s.extra) FillRect(o, image::Rect(60, 40, 90, 70), {0, 0, 255, 100});
  if (s.layerOpacity > 0) {
    PushOpacity(o, s.layerOpacity);
    FillRect(o, image::Rect(100, 80, 140, 110), s.layerColour);
    PopOpacity(o);
  }
}

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "cannot open display " << std::getenv("DISPLAY");
    int event = 0, error = 0, major = 0, minor = 2;
    ASSERT_TRUE(XCompositeQueryExtension(dpy_, &event, &error) &&
                XCompositeQueryVersion(dpy_, &major, &minor) && (major > 0 || minor >= 2))
        << "the X server has no Composite extension of version 0.2 or later";
    // Each window draws into a pixmap of its own that nothing else covers
    // (manual redirection: the server shows neither on screen).
    for (int i = 0; i < 2; i++) {
      wins_[i] = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kW, kH, 0, 0, 0);
      XCompositeRedirectWindow(dpy_, wins_[i], CompositeRedirectManual);
      XMapWindow(dpy_, wins_[i]);
    }
    XSync(dpy_, False);
    for (int i = 0; i < 2; i++) {
      auto c = egl::NewContext(dpy_);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      ctx_[i].emplace(std::move(c).value());
      ASSERT_FALSE(ctx_[i]->CreateSurface(wins_[i]));
    }
    ASSERT_TRUE(ctx_[0]->Preserved()) << "the window surface does not keep its back buffer";
    ASSERT_FALSE(ctx_[0]->MakeCurrent());
    auto f = gl::NewFunctions(nullptr, true);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    funcs_ = std::move(f).value();
    auto g = New(ctx_[0]->API());
    ASSERT_TRUE(g.ok()) << g.error().Message();
    gpu_ = std::move(g).value();
    // Moves are tried wherever the device can copy, cheaply or not.
    renderer().forceMoves(true);
  }
  void TearDown() override {
    if (gpu_) {
      (void)ctx_[0]->MakeCurrent();
      gpu_->Release();
    }
    for (auto& c : ctx_) c.reset();
    if (dpy_ == nullptr) return;
    for (Window w : wins_) XDestroyWindow(dpy_, w);
    XCloseDisplay(dpy_);
  }

  rendering& renderer() { return static_cast<rendering&>(*gpu_); }

  // The bytes of the current window's back buffer, GL rows (bottom first).
  std::vector<uint8_t> readBack() {
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    EXPECT_EQ(funcs_->GetInteger(GL_FRAMEBUFFER_BINDING), 0);
    funcs_->ReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px);
    return px;
  }

  // Draws o into the preserved window and presents it; its pixels just
  // before the swap.
  std::vector<uint8_t> drawPreserved(const op::Ops& o, image::Point size) {
    EXPECT_FALSE(ctx_[0]->MakeCurrent());
    auto rt = ctx_[0]->RenderTarget();
    EXPECT_TRUE(rt->Preserved);
    gpu_->Clear(kWhite);
    EXPECT_FALSE(gpu_->Frame(&o, &*rt, size));
    std::vector<uint8_t> px = readBack();
    EXPECT_FALSE(ctx_[0]->Present());
    ctx_[0]->ReleaseCurrent();
    return px;
  }

  // Draws o into the preserved window and presents only what the renderer
  // says changed; whether it said anything.
  bool drawAndPresentDamage(const op::Ops& o) {
    EXPECT_FALSE(ctx_[0]->MakeCurrent());
    auto rt = ctx_[0]->RenderTarget();
    driver::OpenGLRenderTarget::Damage changed;
    rt->Changed = &changed;
    gpu_->Clear(kWhite);
    EXPECT_FALSE(gpu_->Frame(&o, &*rt, {kW, kH}));
    if (changed.whole) {
      EXPECT_FALSE(ctx_[0]->Present());
    } else {
      EXPECT_FALSE(ctx_[0]->PresentDamage(changed.rects));
    }
    ctx_[0]->ReleaseCurrent();
    return !changed.whole;
  }

  // What the X server holds of window i, read from the pixmap it draws
  // into: 0xRRGGBB, top row first. The pixmap is named anew each time, as
  // a compositor does, and lives only for the read.
  std::vector<uint32_t> windowPixels(int i) {
    XSync(dpy_, False);
    Pixmap pixmap = XCompositeNameWindowPixmap(dpy_, wins_[i]);
    XImage* img = XGetImage(dpy_, pixmap, 0, 0, kW, kH, AllPlanes, ZPixmap);
    XFreePixmap(dpy_, pixmap);
    EXPECT_NE(img, nullptr);
    std::vector<uint32_t> px;
    if (img == nullptr) return px;
    for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) px.push_back(uint32_t(XGetPixel(img, x, y)) & 0xffffff);
    }
    XDestroyImage(img);
    return px;
  }

  // A whole frame of o by a fresh renderer into the other window.
  std::vector<uint8_t> drawWhole(const op::Ops& o, image::Point size) {
    EXPECT_FALSE(ctx_[1]->MakeCurrent());
    auto g = New(ctx_[1]->API());
    EXPECT_TRUE(g.ok());
    driver::OpenGLRenderTarget rt(0, false);
    (*g)->Clear(kWhite);
    EXPECT_FALSE((*g)->Frame(&o, &rt, size));
    std::vector<uint8_t> px = readBack();
    EXPECT_FALSE(ctx_[1]->Present());
    (*g)->Release();
    ctx_[1]->ReleaseCurrent();
    return px;
  }

  Display* dpy_ = nullptr;
  Window wins_[2] = {};
  // [0] keeps its back buffer and is drawn with damage; [1] is drawn whole.
  std::optional<egl::Context> ctx_[2];
  std::unique_ptr<gl::Functions> funcs_;
  std::unique_ptr<GPU> gpu_;
  texts texts_;
};

// The first few pixels that differ, as a failure message; empty when none.
std::string compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  std::string msg;
  int wrong = 0;
  for (size_t i = 0; i < got.size(); i += 4) {
    if (std::equal(&got[i], &got[i] + 4, &want[i])) continue;
    if (wrong++ < 4) {
      size_t p = i / 4;
      int x = int(p % kW), y = kH - 1 - int(p / kW);
      msg += " (" + std::to_string(x) + "," + std::to_string(y) + "): got " +
             std::to_string(got[i]) + "," + std::to_string(got[i + 1]) + "," +
             std::to_string(got[i + 2]) + " want " + std::to_string(want[i]) + "," +
             std::to_string(want[i + 1]) + "," + std::to_string(want[i + 2]) + ";";
    }
  }
  if (wrong > 0) msg = std::to_string(wrong) + " pixels differ:" + msg;
  return msg;
}

TEST_F(DamageTest, EveryFrameMatchesAWholeRedraw) {
  auto hover = [](int row) {
    scene s;
    s.hover = row;
    return s;
  };
  auto with = [](auto change) {
    scene s;
    change(s);
    return s;
  };
  auto scrolled = [](int px, int row = 2) {
    scene s;
    s.scroll = px;
    s.hover = row;
    return s;
  };
  auto scrolledWith = [](int px, auto change) {
    scene s;
    s.scroll = px;
    change(s);
    return s;
  };
  constexpr int kEnd = kRows * kRowH + 20 - kH;  // The last row's bottom at the view's.
  // expect: per frame after the first, 'p' drawn in part, 'm' moved and drawn
  // in part, '?' either, 'e' nothing to draw, 'w' drawn whole.
  struct {
    const char* name;
    std::vector<scene> frames;
    std::string expect;
  } cases[] = {
      {"hover moved between rows", {hover(2), hover(3), hover(5), hover(-1), hover(4)}, "pppp"},
      {"colour changed in the middle",
       {scene{}, with([](scene& s) {
          s.badge = {40, 40, 220, 255};
        }),
        scene{}},
       "pp"},
      {"fill added and removed", {scene{}, with([](scene& s) { s.extra = true; }), scene{}}, "pp"},
      {"scroll down by whole rows and parts of rows",
       {scrolled(0), scrolled(3), scrolled(17), scrolled(41), scrolled(77), scrolled(78)},
       "mmmmm"},
      {"scroll up", {scrolled(90), scrolled(60), scrolled(47), scrolled(1), scrolled(0)}, "mmmm"},
      {"scroll by more than the view", {scrolled(0), scrolled(150), scrolled(20)}, "??"},
      {"scroll with the hover moving to another row",
       {scrolled(0, 2), scrolled(24, 4), scrolled(12, 3), scrolled(36, -1)},
       "mmm"},
      {"scroll to the list's ends and on against them",
       {scrolled(kEnd - 30), scrolled(kEnd), scrolled(kEnd), scrolled(kEnd, 25), scrolled(30),
        scrolled(0), scrolled(0, 3)},
       "mepmmp"},
      {"scroll under a fill and a text that stay",
       {scrolledWith(0,
                     [](scene& s) {
                       s.extra = true;
                       s.stamp = true;
                     }),
        scrolledWith(20,
                     [](scene& s) {
                       s.extra = true;
                       s.stamp = true;
                     }),
        scrolledWith(8,
                     [](scene& s) {
                       s.extra = true;
                       s.stamp = true;
                       s.badge = {0, 200, 0, 255};
                     })},
       "mm"},
      {"text changed",
       {scene{}, with([](scene& s) { s.label = "abd"; }), with([](scene& s) { s.label = "a"; })},
       "pp"},
      {"size changed",
       {scene{}, with([](scene& s) {
          s.size = {160, 100};
        }),
        with([](scene& s) {
          s.size = {160, 100};
          s.hover = 5;
        }),
        scene{}},
       "wpw"},
      {"layer contents changed",
       {with([](scene& s) { s.layerOpacity = 0.5f; }), with([](scene& s) {
          s.layerOpacity = 0.5f;
          s.layerColour = {128, 0, 0, 255};
        })},
       "w"},
  };
  op::Ops o;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each sequence starts from a frame of something else.
    op::Ops blank;
    drawPreserved(blank, {kW, kH});
    for (size_t i = 0; i < c.frames.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      const scene& s = c.frames[i];
      build(o, texts_, s);
      std::vector<uint8_t> got = drawPreserved(o, s.size);
      char kind = i > 0 ? c.expect[i - 1] : 'w';
      const std::optional<frameDamage>& d = renderer().lastDamage();
      if (kind == 'p' || kind == 'm' || kind == '?' || kind == 'e') {
        ASSERT_TRUE(d);
        if (kind != '?') {
          EXPECT_EQ(d->move.Empty(), kind != 'm');
        }
        EXPECT_EQ(d->empty(), kind == 'e');
        EXPECT_NE(d->bounds(), image::Rect(0, 0, s.size.X, s.size.Y));
      }
      if (kind == 'm' && d) {
        // Drawn again: much less than the list.
        int64_t drawn = 0;
        for (const image::Rectangle& r : d->rects) drawn += int64_t(r.Dx()) * r.Dy();
        EXPECT_LT(drawn * 2, int64_t(kW) * (kH - 16)) << "rectangles drawn: " << d->rects.size();
      }
      if (i > 0 && c.expect[i - 1] == 'w') {
        EXPECT_FALSE(renderer().lastDamage());
      }
      std::vector<uint8_t> want = drawWhole(o, s.size);
      std::string diff = compare(got, want);
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
}

// The X server gets only the changed rectangles of each frame where EGL can
// present them alone (else the whole window): what it shows must be the
// whole frame either way.
TEST_F(DamageTest, PartialPresentsLeaveTheWindowAsAWholeFrame) {
  if (!ctx_[0]->PresentsDamage()) {
    std::fprintf(stderr, "note: EGL presents whole windows here (no swap with damage)\n");
  }
  auto at = [](int scroll, int hover) {
    scene s;
    s.scroll = scroll;
    s.hover = hover;
    return s;
  };
  std::vector<scene> frames = {at(0, 2),  at(0, 3),  at(12, 3), at(30, 5), at(31, 5),
                               at(31, 5), at(5, -1), at(0, -1), at(90, 4)};
  op::Ops o;
  int partial = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    build(o, texts_, frames[i]);
    partial += drawAndPresentDamage(o);
    drawWhole(o, {kW, kH});
    std::vector<uint32_t> got = windowPixels(0), want = windowPixels(1);
    ASSERT_EQ(got.size(), want.size());
    int wrong = 0;
    for (size_t p = 0; p < got.size(); p++) {
      if (got[p] != want[p] && wrong++ < 3) {
        ADD_FAILURE() << "at " << p % kW << "," << p / kW << ": " << std::hex << got[p]
                      << " shown, " << want[p] << " drawn whole";
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_GE(partial, 6) << "frames drawn in part";
}

TEST_F(DamageTest, HoverFrameRedrawsTheTwoRowsAndAnUnchangedFrameNothing) {
  op::Ops o;
  scene s;
  build(o, texts_, s);
  drawPreserved(o, {kW, kH});
  EXPECT_FALSE(renderer().lastDamage()) << "the first frame is drawn whole";
  s.hover = 3;
  build(o, texts_, s);
  drawPreserved(o, {kW, kH});
  ASSERT_TRUE(renderer().lastDamage());
  frameDamage rows;
  rows.rects = {rowRect(2, 0).Union(rowRect(3, 0))};
  EXPECT_EQ(*renderer().lastDamage(), rows);
  // The same frame again: nothing to draw, and the window still shows it.
  std::vector<uint8_t> got = drawPreserved(o, {kW, kH});
  ASSERT_TRUE(renderer().lastDamage());
  EXPECT_TRUE(renderer().lastDamage()->empty());
  std::string diff = compare(got, drawWhole(o, {kW, kH}));
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST_F(DamageTest, TargetsThatDoNotKeepTheirPixelsAreDrawnWhole) {
  op::Ops o;
  scene s;
  // The window's framebuffer when not marked preserved.
  ASSERT_FALSE(ctx_[0]->MakeCurrent());
  for (int row : {2, 3, 3}) {
    s.hover = row;
    build(o, texts_, s);
    driver::OpenGLRenderTarget rt(0, false);
    gpu_->Clear(kWhite);
    ASSERT_FALSE(gpu_->Frame(&o, &rt, {kW, kH}));
    EXPECT_FALSE(renderer().lastDamage());
  }
  // After a frame elsewhere, the next preserved frame is drawn whole: the
  // window's pixels are not what the last frame drew.
  ctx_[0]->ReleaseCurrent();
  drawPreserved(o, {kW, kH});
  EXPECT_FALSE(renderer().lastDamage());
  drawPreserved(o, {kW, kH});
  EXPECT_TRUE(renderer().lastDamage());
}

TEST_F(DamageTest, OffscreenTargetsAreDrawnWhole) {
  // The preserved window's renderer goes first: the offscreen target's
  // device takes over the context.
  (void)ctx_[0]->MakeCurrent();
  gpu_->Release();
  gpu_.reset();
  auto t = testing::Target::New({kW, kH});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto& r = static_cast<rendering&>((*t)->gpu());
  op::Ops o;
  scene s;
  for (int row : {2, 3, 3}) {
    s.hover = row;
    build(o, texts_, s);
    (*t)->gpu().Clear(kWhite);
    ASSERT_FALSE((*t)->Frame(&o));
    EXPECT_FALSE(r.lastDamage());
  }
  image::RGBAColor px = (*t)->At(10, 20 + 3 * kRowH + 1);
  EXPECT_EQ(int(px.R) * 65536 + int(px.G) * 256 + int(px.B), 200 * 65536 + 220 * 256 + 250);
}

// Whole-frame fills of a colour the pixels already have are left out, and
// the frame's pixels stay the same.
TEST_F(DamageTest, FillsOfTheColourTheirAreaHasAreDropped) {
  struct {
    const char* name;
    std::vector<std::pair<image::Rectangle, image::NRGBA>> fills;
    size_t drawn;
  } cases[] = {
      {"white on the white clear", {{image::Rect(0, 0, 50, 50), kWhite}}, 0},
      {"grey on the white clear is drawn", {{image::Rect(0, 0, 50, 50), kGrey}}, 1},
      {"translucent white is drawn", {{image::Rect(0, 0, 50, 50), {255, 255, 255, 128}}}, 1},
      {"grey inside grey",
       {{image::Rect(0, 0, 50, 50), kGrey}, {image::Rect(10, 10, 20, 20), kGrey}},
       1},
      {"grey over the edge of grey",
       {{image::Rect(0, 0, 50, 50), kGrey}, {image::Rect(40, 10, 60, 20), kGrey}},
       2},
      {"grey inside grey with red between",
       {{image::Rect(0, 0, 50, 50), kGrey},
        {image::Rect(15, 15, 30, 30), {255, 0, 0, 255}},
        {image::Rect(10, 10, 20, 20), kGrey}},
       3},
      {"white inside a dropped white",
       {{image::Rect(0, 0, 50, 50), kWhite}, {image::Rect(10, 10, 20, 20), kWhite}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    op::Ops o;
    for (const auto& [r, col] : c.fills) FillRect(o, r, col);
    std::vector<uint8_t> got = drawPreserved(o, {kW, kH});
    EXPECT_EQ(renderer().decoded().imageOps.size(), c.drawn);
    // An opaque fill's pixels are its sRGB bytes; where none is on top, the
    // clear's white.
    for (int y = 0; y < 60; y += 5) {
      for (int x = 0; x < 60; x += 5) {
        image::NRGBA want = kWhite;
        for (const auto& [r, col] : c.fills) {
          if (col.A == 255 && x >= r.Min.X && x < r.Max.X && y >= r.Min.Y && y < r.Max.Y) {
            want = col;
          }
        }
        if (want != kWhite || c.fills[0].second.A == 255) {
          const uint8_t* p = &got[(size_t(kH - 1 - y) * kW + size_t(x)) * 4];
          EXPECT_EQ(p[0] * 65536 + p[1] * 256 + p[2], want.R * 65536 + want.G * 256 + want.B)
              << "at " << x << "," << y;
        }
      }
    }
    std::string diff = compare(got, drawWhole(o, {kW, kH}));
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

// What damage() makes of two frames' records, hand-made: rows of plain
// fills in a 100x50 viewport, each row's colour its own.
TEST(DamageOfRecordsTest, RedrawsWhatChangedAndMovesWhatScrolled) {
  using image::Rect;
  auto row = [](int y, float shade, int x1 = 100) {
    drawRecord d;
    d.bounds = Rect(0, y, x1, y + 10);
    d.color = RGBA{shade, shade, shade, 1};
    return d;
  };
  auto frame = [](std::vector<drawRecord> draws) {
    frameRecord f;
    f.draws = std::move(draws);
    f.viewport = {100, 50};
    f.clear = true;
    return f;
  };
  // Five rows, shades 0 to 4 from the top.
  auto rows = [&](int first, int dy, int count) {
    std::vector<drawRecord> d;
    for (int k = 0; k < count; k++) d.push_back(row(10 * k + dy, float(first + k) / 8));
    return d;
  };
  auto text = [](const std::optional<frameDamage>& d) {
    if (!d) return std::string("whole frame");
    std::string s = d->move.Empty() ? "" : "move " + d->move.String() + " by " + d->by.String();
    for (const image::Rectangle& r : d->rects) s += (s.empty() ? "" : "; ") + r.String();
    return s.empty() ? std::string("nothing") : s;
  };
  const frameRecord five = frame(rows(0, 0, 5));
  frameRecord otherViewport = five, unclear = five, layered = five, otherClear = five;
  otherViewport.viewport = {100, 60};
  unclear.clear = false;
  layered.opaqueToDiff = true;
  otherClear.clearColor = RGBA{1, 0, 0, 1};
  std::vector<drawRecord> recoloured = rows(0, 0, 5);
  recoloured[2].color = RGBA{1, 0, 0, 1};
  std::vector<drawRecord> wide = rows(0, 0, 5);
  wide[4].bounds = Rect(-20, 40, 130, 70);
  std::vector<drawRecord> fresh = rows(0, 0, 5);
  fresh[1].fresh = true;
  std::vector<drawRecord> twoMoved = rows(0, 0, 5);
  twoMoved[0] = row(0, 1.0f / 8);
  twoMoved[1] = row(10, 2.0f / 8);
  twoMoved[2] = row(20, 5.0f / 8);
  // The list scrolled up a row, a bar at its right that stays where it is,
  // drawn after the same row in both frames: where the bar lies both before
  // and after the move, the pixels moved are its own.
  std::vector<drawRecord> barred = rows(0, 0, 5), barredScrolled = rows(1, 0, 5);
  drawRecord bar = row(0, 0.9f);
  bar.bounds = Rect(90, 0, 100, 40);
  barred.insert(barred.begin() + 2, bar);
  barredScrolled.insert(barredScrolled.begin() + 1, bar);
  struct Case {
    const char* label;
    frameRecord prev, cur;
    bool canMove;
    const char* want;
  } cases[] = {
      {"the same frame", five, five, true, "nothing"},
      {"another viewport", five, otherViewport, true, "whole frame"},
      {"a frame not cleared", unclear, five, true, "whole frame"},
      {"another clear colour", five, otherClear, true, "whole frame"},
      {"an opacity layer", five, layered, true, "whole frame"},
      {"one row recoloured", five, frame(recoloured), true, "(0,20)-(100,30)"},
      {"coverage of this frame", five, frame(fresh), true, "(0,10)-(100,20)"},
      {"a row added at the end", frame(rows(0, 0, 4)), five, true, "(0,40)-(100,50)"},
      {"a row taken from the middle", five,
       frame({row(0, 0), row(10, 1.0f / 8), row(30, 3.0f / 8), row(40, 4.0f / 8)}), true,
       "(0,20)-(100,30)"},
      {"cut to the viewport", five, frame(wide), true, "(0,40)-(100,50)"},
      {"scrolled up a row", five, frame(rows(1, 0, 5)), true,
       "move (0,0)-(100,40) by (0,-10); (0,40)-(100,50)"},
      {"scrolled down a row", frame(rows(1, 0, 5)), five, true,
       "move (0,10)-(100,50) by (0,10); (0,0)-(100,10)"},
      {"scrolled, where nothing may move", five, frame(rows(1, 0, 5)), false, "(0,0)-(100,50)"},
      {"two rows moved are no scroll", five, frame(twoMoved), true, "(0,0)-(100,30)"},
      {"a bar that stays over the scroll", frame(barred), frame(barredScrolled), true,
       "move (0,0)-(100,40) by (0,-10); (90,30)-(100,40); (0,40)-(100,50)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(text(damage(c.prev, c.cur, c.canMove)), c.want);
  }
}

TEST(MergeRectsTest, MergesWhatCostsNothingThenTheCheapestPairs) {
  using image::Rect;
  struct {
    const char* name;
    std::vector<image::Rectangle> in;
    size_t max;
    std::vector<image::Rectangle> want;  // In any order.
  } cases[] = {
      {"empty ones dropped", {Rect(0, 0, 0, 5), Rect(1, 1, 2, 2)}, 4, {Rect(1, 1, 2, 2)}},
      {"one inside another", {Rect(0, 0, 10, 10), Rect(2, 2, 4, 4)}, 4, {Rect(0, 0, 10, 10)}},
      {"neighbours along a side", {Rect(0, 0, 10, 5), Rect(0, 5, 10, 9)}, 4, {Rect(0, 0, 10, 9)}},
      {"apart stay apart",
       {Rect(0, 0, 10, 10), Rect(50, 50, 60, 60)},
       4,
       {Rect(0, 0, 10, 10), Rect(50, 50, 60, 60)}},
      {"too many: the closest pair goes first",
       {Rect(0, 0, 10, 10), Rect(0, 12, 10, 22), Rect(100, 100, 110, 110)},
       2,
       {Rect(0, 0, 10, 22), Rect(100, 100, 110, 110)}},
      {"a merge that makes another free",
       {Rect(0, 0, 10, 4), Rect(0, 6, 10, 10), Rect(0, 4, 10, 6)},
       4,
       {Rect(0, 0, 10, 10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<image::Rectangle> got = c.in;
    mergeRects(got, c.max);
    ASSERT_EQ(got.size(), c.want.size());
    for (const image::Rectangle& w : c.want) {
      EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.String();
    }
  }
}

}  // namespace
}  // namespace toolkit::gpu
