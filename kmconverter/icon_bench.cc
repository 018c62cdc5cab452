// The window icons: made from the PNG (what the build step does), and taken
// as the build made them (what the start-up does, before the window exists,
// so its cost is part of the time to the first frame).
#include <benchmark/benchmark.h>

#include "kmconverter/icon.h"

namespace kmconverter {
namespace {

void BM_WindowIcons(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(windowIcons(iconPNG()));
}
BENCHMARK(BM_WindowIcons)->Unit(benchmark::kMillisecond);

void BM_BuiltWindowIcons(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(builtWindowIcons());
}
BENCHMARK(BM_BuiltWindowIcons)->Unit(benchmark::kMillisecond);

void BM_DecodeIcon(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodePNG(iconPNG()));
}
BENCHMARK(BM_DecodeIcon)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kmconverter
