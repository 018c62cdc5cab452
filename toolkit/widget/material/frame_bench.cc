// The cost of laying out a frame like the application's file list: a
// scrolling list with a scroll bar over 1000 rows, each a clickable row of
// two labels and a button, 10 of them visible; and the cost of one label.
#include <benchmark/benchmark.h>

#include <deque>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/io/input/router.h"
#include "toolkit/layout/layout.h"
#include "toolkit/widget/material/button.h"
#include "toolkit/widget/material/label.h"
#include "toolkit/widget/material/list.h"

namespace toolkit::widget::material {
namespace {

// Shapes with the built-in regular face only, without system fonts, so timings do not depend on
// the fonts installed.
Theme BenchTheme() {
  Theme th = NewTheme();
  th.Shaper = std::make_shared<text::Shaper>(
      text::NewShaper({text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())}));
  return th;
}

// Reset reuses the operation buffer each iteration; exact constraints fix the frame at the given
// size.
layout::Context NewContext(op::Ops& ops, io::input::Router& r, image::Point size) {
  ops.Reset();
  layout::Context c;
  c.Constraints = layout::Exact(size);
  c.Now = std::chrono::steady_clock::now();
  c.Source = r.Source();
  c.Ops = &ops;
  return c;
}

void BM_FileListFrame(benchmark::State& state) {
  Theme th = BenchTheme();
  op::Ops ops;
  io::input::Router router;
  widget::List list;
  // One clickable per row and per button keeps each row's input state apart. Names are built once
  // so the labels' views stay valid through the loop.
  std::deque<widget::Clickable> rows(1000), buttons(1000);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++) names.push_back("recording_" + std::to_string(i) + ".h264");
  for (auto _ : state) {
    layout::Context gtx = NewContext(ops, router, {760, 400});
    List(th, list).Layout(gtx, 1000, [&](layout::Context gtx, int i) {
      return Clickable(gtx, rows[i], [&](layout::Context gtx) {
        return layout::Flex{.Alignment = layout::Alignment::Middle}.Layout(
            gtx, {layout::Flexed(1, Body1(th, names[i]).W()),
                  layout::Rigid(Label(th, unit::Sp(12), "12.5 MB").W()),
                  layout::Rigid([&](layout::Context gtx) {
                    return Button(th, buttons[i], "Remove").Layout(gtx);
                  })});
      });
    });
    // Includes the router's processing of the frame's operations in the measured time.
    router.Frame(ops);
    // Keeps the operation data observable so the layout is not optimised away.
    benchmark::DoNotOptimize(ops.Internal.data.data());
  }
}
BENCHMARK(BM_FileListFrame);

void BM_Label(benchmark::State& state) {
  Theme th = BenchTheme();
  op::Ops ops;
  io::input::Router router;
  LabelStyle l = Body1(th, "KORMANTHEA Video Converter: a label of some forty glyphs");
  for (auto _ : state) {
    layout::Context gtx = NewContext(ops, router, {760, 400});
    // A zero minimum lets the label take its natural size instead of filling the frame.
    gtx.Constraints.Min = {};
    benchmark::DoNotOptimize(l.Layout(gtx));
  }
}
BENCHMARK(BM_Label);

}  // namespace
}  // namespace toolkit::widget::material
