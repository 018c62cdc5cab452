// The cost of a representative frame of the converter's window (760 x 520:
// a toolbar with buttons and labels, 12 rows of text, a scrollbar, rounded
// rectangles) on the current GL implementation: the first frame of a new
// renderer, a warm frame of the same list, and a warm frame re-recorded
// into a reset list as the application does every frame. Counters give the
// GPU objects made and the bytes uploaded per frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/gpu/draw.h"
#include "toolkit/gpu/gpu.h"
#include "toolkit/gpu/testing.h"
#include "toolkit/internal/egl/testing.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/op.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/text/shaper.h"

namespace toolkit::gpu {
namespace {

namespace clip = op::clip;
namespace egl = toolkit::internal::egl;
namespace paint = op::paint;

constexpr image::Point kSize{760, 520};

// Built once on first use and shared by every label call. It uses only the built-in collection, so
// the shapes don't depend on the installed fonts.
text::Shaper& shaper() {
  static text::Shaper s =
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Collection())});
  return s;
}

void label(op::Ops& o, int x, int baseline, int px, const std::string& s, image::NRGBA c) {
  text::Parameters p;
  // PxPerEm is in 1/64 pixel units: 14 << 6 = 896.
  p.PxPerEm = px << 6;
  p.MaxWidth = 700;
  p.MaxLines = 1;
  shaper().LayoutString(p, s);
  std::vector<text::Glyph> gs;
  while (auto g = shaper().NextGlyph()) gs.push_back(*g);
  // Text that shapes to no glyphs records nothing.
  if (gs.empty()) return;
  clip::PathSpec path = shaper().Shape(gs);
  // This offset places the glyph outline at x and the baseline. It is popped right after, so later
  // ops are not moved.
  op::TransformStack t = op::Offset({x, baseline}).Push(o);
  paint::FillShape(o, c, clip::Outline{path}.Op());
  t.Pop();
}

void rrect(op::Ops& o, image::Rectangle r, int radius, image::NRGBA c) {
  paint::FillShape(o, c, clip::UniformRRect(r, radius).Op(o));
}

// One frame of the window: a toolbar with five labelled buttons and two circles (radius 12 on a 24
// px square), then a panel of 12 rows with three labels each, then the scrollbar.
void record(op::Ops& o) {
  const image::NRGBA fg{33, 33, 33, 255}, accent{63, 81, 181, 255}, white{255, 255, 255, 255};
  // Toolbar.
  paint::FillShape(o, accent, clip::Rect(image::Rect(0, 0, 760, 48)).Op());
  const char* buttons[] = {"Add files", "Start", "Stop", "Clear", "Menu"};
  for (int i = 0; i < 5; i++) {
    // Buttons are 100 px wide at a 110 px pitch; button 4 spans x 448 to 548.
    image::Rectangle b = image::Rect(8 + i * 110, 8, 8 + i * 110 + 100, 40);
    rrect(o, b, 4, {92, 107, 192, 255});
    label(o, b.Min.X + 12, 30, 14, buttons[i], white);
  }
  rrect(o, image::Rect(680, 12, 704, 36), 12, {92, 107, 192, 255});
  rrect(o, image::Rect(720, 12, 744, 36), 12, {229, 57, 53, 255});
  // The file list: a rounded panel with 12 rows.
  rrect(o, image::Rect(8, 56, 740, 512), 8, {245, 245, 245, 255});
  for (int i = 0; i < 12; i++) {
    // Rows are 36 px tall; row 11 spans y 456 to 492, inside the panel ending at 512.
    int y = 60 + i * 36;
    // Odd rows get a darker band behind their text.
    if (i % 2 == 1)
      paint::FillShape(o, {235, 235, 235, 255}, clip::Rect(image::Rect(12, y, 736, y + 36)).Op());
    label(o, 20, y + 24, 14,
          "camera_" + std::to_string(i + 1) + "_2024-05-1" + std::to_string(i % 10) + ".h264", fg);
    label(o, 420, y + 24, 14, std::to_string(12 + 7 * i) + ".4 MB", fg);
    label(o, 560, y + 24, 14, i < 3 ? "Ready" : (i == 3 ? "Converting…" : "Waiting"), fg);
  }
  // Scrollbar track and indicator.
  rrect(o, image::Rect(744, 56, 756, 512), 6, {224, 224, 224, 255});
  rrect(o, image::Rect(746, 60, 754, 200), 4, {158, 158, 158, 255});
}

// ok makes the GL context, once, and then a target; renew replaces only the target. Both report
// failure through SkipWithError and return false, and callers of ok return at once on false.
struct fixture {
  egl::Context ctx;
  std::unique_ptr<testing::Target> target;
  bool ok(benchmark::State& state) {
    auto c = egl::testing::NewSurfacelessContext();
    if (!c.ok()) {
      state.SkipWithError(c.error().Message().c_str());
      return false;
    }
    ctx = std::move(c).value();
    return renew(state);
  }
  bool renew(benchmark::State& state) {
    // The old target is destroyed before the new one is made, so at most one exists at a time.
    target.reset();
    auto t = testing::Target::New(kSize);
    if (!t.ok()) {
      state.SkipWithError(t.error().Message().c_str());
      return false;
    }
    target = std::move(t).value();
    return true;
  }
  void frame(const op::Ops& o) {
    target->gpu().Clear({255, 255, 255, 255});
    (void)target->Draw(&o);
    (void)target->Finish();
  }
};

// Counters are per-frame averages: each total divided by the number of frames run.
void report(benchmark::State& state, const testing::Counts& c, int64_t frames) {
  auto per = [&](double v) { return benchmark::Counter(v / double(frames)); };
  state.counters["vertex_buffers"] = per(c.vertexBuffers);
  state.counters["vertex_bytes"] = per(double(c.vertexBytes));
  state.counters["textures"] = per(c.textures);
  state.counters["texture_uploads"] = per(c.textureUploads);
  state.counters["draws"] = per(c.draws);
}

// Each iteration builds a fresh target with timing paused, so only the first frame on a new
// renderer is timed. A new target's counts start over, so they are summed here per iteration.
void BM_FirstFrame(benchmark::State& state) {
  fixture f;
  if (!f.ok(state)) return;
  op::Ops o;
  record(o);
  testing::Counts total;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.renew(state);
    state.ResumeTiming();
    f.frame(o);
    testing::Counts c = f.target->counts();
    total.vertexBuffers += c.vertexBuffers;
    total.vertexBytes += c.vertexBytes;
    total.textures += c.textures;
    total.textureUploads += c.textureUploads;
    total.draws += c.draws;
    n++;
  }
  report(state, total, n);
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond);

void BM_WarmFrameSameList(benchmark::State& state) {
  fixture f;
  if (!f.ok(state)) return;
  op::Ops o;
  record(o);
  // Two frames fill the caches before the counters are zeroed, so the loop measures steady frames
  // of an unchanged list.
  f.frame(o);
  f.frame(o);
  f.target->counts() = {};
  int64_t n = 0;
  for (auto _ : state) {
    f.frame(o);
    n++;
  }
  report(state, f.target->counts(), n);
}
BENCHMARK(BM_WarmFrameSameList)->Unit(benchmark::kMillisecond);

void BM_WarmFrameRerecorded(benchmark::State& state) {
  fixture f;
  if (!f.ok(state)) return;
  op::Ops o;
  record(o);
  // The list is reset and recorded again each iteration, so the renderer sees a new list whose
  // contents repeat.
  f.frame(o);
  f.target->counts() = {};
  int64_t n = 0;
  for (auto _ : state) {
    o.Reset();
    record(o);
    f.frame(o);
    n++;
  }
  report(state, f.target->counts(), n);
}
BENCHMARK(BM_WarmFrameRerecorded)->Unit(benchmark::kMillisecond);

// The renderer's own share of a warm frame: decoding the list into draw
// work, without the GL calls.
void BM_DecodeOnly(benchmark::State& state) {
  op::Ops o;
  record(o);
  // The path cache persists across iterations and is swept after each one, like the end of a
  // frame, so its entries live as they would across warm frames.
  opCache cache;
  drawOps d;
  d.pathCache = &cache;
  for (auto _ : state) {
    d.reset(kSize);
    d.collect(&o.Internal, kSize);
    benchmark::DoNotOptimize(d.imageOps.data());
    cache.frame();
  }
  // These counts come from the last iteration's decode.
  state.counters["image_ops"] = double(d.imageOps.size());
  state.counters["paths"] = double(d.pathOps.size());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace toolkit::gpu
