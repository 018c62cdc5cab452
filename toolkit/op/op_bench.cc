// Recording and walking a 10,000-op frame; stroking a 1,000-segment path.
// The "allocs" counters count operator new calls per iteration.

#include <benchmark/benchmark.h>

#include "base/alloc_testing.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/internal/stroke/stroke.h"
#include "toolkit/op/frame_fixture.h"

namespace toolkit::op {
namespace {

// The fixture records 19 ops per widget, and the integer division rounds down so the frame stays
// at or below 10,000 ops.
constexpr int kWidgets = 10000 / 19;  // 526 widgets: 9,994 ops

void BM_RecordFrame(benchmark::State& state) {
  fixture::FrameAssets assets;
  Ops frame;
  // A first recording outside the timed loop gives the op count and lets the list reach its full
  // size, so the allocs counter measures steady-state frames only.
  int ops = fixture::RecordFrame(frame, assets, kWidgets);
  long before = base::testing::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(fixture::RecordFrame(frame, assets, kWidgets));
  state.counters["ops"] = ops;
  // The allocation difference is taken once for the whole loop; kAvgIterations divides it by the
  // iteration count to give allocations per frame.
  state.counters["allocs"] = benchmark::Counter(double(base::testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
  // Items are counted as ops, so the reported rate is ops per second.
  state.SetItemsProcessed(state.iterations() * ops);
}
BENCHMARK(BM_RecordFrame);

void BM_WalkFrame(benchmark::State& state) {
  fixture::FrameAssets assets;
  Ops frame;
  // The frame is recorded once and then only walked, so this measures decoding alone.
  fixture::RecordFrame(frame, assets, kWidgets);
  internal::ops::Reader reader;
  // The same reader is reused in every iteration, and this untimed walk warms it first.
  int ops = fixture::WalkFrame(reader, frame);
  long before = base::testing::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(fixture::WalkFrame(reader, frame));
  state.counters["ops"] = ops;
  state.counters["allocs"] = benchmark::Counter(double(base::testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * ops);
}
BENCHMARK(BM_WalkFrame);

void BM_RecordAndWalkFrame(benchmark::State& state) {
  fixture::FrameAssets assets;
  Ops frame;
  internal::ops::Reader reader;
  // Both are warmed before counting, so the loop reflects a frame recorded and walked on lists
  // that have already grown.
  fixture::RecordFrame(frame, assets, kWidgets);
  fixture::WalkFrame(reader, frame);
  long before = base::testing::Allocations();
  for (auto _ : state) {
    fixture::RecordFrame(frame, assets, kWidgets);
    benchmark::DoNotOptimize(fixture::WalkFrame(reader, frame));
  }
  state.counters["allocs"] = benchmark::Counter(double(base::testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordAndWalkFrame);

// A wavy open path of 1,000 segments: lines, quadratics and cubics in turn.
std::vector<uint8_t> ThousandSegments() {
  Ops o;
  clip::Path p;
  p.Begin(o);
  for (int i = 0; i < 1000; i++) {
    float x = float(i) * 4;
    // y alternates between 10 and -10, so neighbouring segments zigzag about the x axis.
    float y = (i % 2) ? 10.0f : -10.0f;
    // i % 3 cycles line, quadratic, cubic. Each segment ends at x + 4, which is where the next
    // segment's x starts.
    switch (i % 3) {
      case 0:
        p.LineTo({x + 4, y});
        break;
      case 1:
        p.QuadTo({x + 2, -y * 2}, {x + 4, y});
        break;
      default:
        p.CubeTo({x + 1, y * 3}, {x + 3, -y * 3}, {x + 4, y});
        break;
    }
  }
  // Spec is replayed into a second list, so that the reader decodes the path's op from a plain
  // call.
  CallOp spec = p.End().Spec();
  Ops frame;
  spec.Add(frame);
  internal::ops::Reader r;
  r.Reset(&frame.Internal);
  auto d = r.Decode();
  // The first byte of the decoded data is dropped; the rest is passed to StrokePathCommands as the
  // path's command bytes.
  return std::vector<uint8_t>(d->Data.begin() + 1, d->Data.end());
}

void BM_Stroke1000Segments(benchmark::State& state) {
  std::vector<uint8_t> data = ThousandSegments();
  size_t quads = 0;
  for (auto _ : state) {
    internal::stroke::StrokeQuads out = internal::stroke::StrokePathCommands(data, 3);
    // Only the last iteration's output size is kept, for the out_quads counter.
    quads = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_quads"] = double(quads);
  // Items are counted as input segments, 1,000 per stroke.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Stroke1000Segments);

}  // namespace
}  // namespace toolkit::op
