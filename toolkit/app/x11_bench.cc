// The window on a private Xvfb: the time from creation to the first presented
// frame, and the CPU time the idle window uses over 10 seconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "toolkit/app/app.h"
#include "toolkit/op/clip/clip.h"
#include "toolkit/op/paint/paint.h"
#include "toolkit/app/x11_testing.h"

namespace toolkit::app {
namespace {

using Clock = std::chrono::steady_clock;

// A frame like the application's: a background and a toolbar strip.
void Draw(op::Ops& ops) {
  op::paint::Fill(ops, image::NRGBA{0xf5, 0xf5, 0xf5, 0xff});
  op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 760, 48)).Push(ops);
  op::paint::Fill(ops, image::NRGBA{0x30, 0x60, 0xa0, 0xff});
  s.Pop();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CreationToFirstFrame(benchmark::State& state) {
  if (!testing::SharedXServer().ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) {
    Window w;
    w.Option({Size(unit::Dp(760), unit::Dp(520))});
    op::Ops ops;
    Clock::time_point start = Clock::now();
    for (;;) {
      Event e = w.Event();
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        ops.Reset();
        Draw(ops);
        f->Frame(ops);  // returns after the buffer swap
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_CreationToFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleCPU(benchmark::State& state) {
  if (!testing::SharedXServer().ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) {
    Window w;
    w.Option({Size(unit::Dp(760), unit::Dp(520))});
    op::Ops ops;
    int frames = 0;
    double cpuStart = 0;
    std::thread waker;
    bool idle = false;
    double cpu = 0;
    for (;;) {
      Event e = w.Event();
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        if (idle) {
          // The waker's frame: the idle period is over.
          cpu = cpuSeconds() - cpuStart;
          break;
        }
        ops.Reset();
        Draw(ops);
        f->Frame(ops);
        frames++;
        if (frames == 1) {
          idle = true;
          cpuStart = cpuSeconds();
          waker = std::thread([&w] {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            w.Invalidate();
          });
        }
      }
    }
    waker.join();
    state.counters["idle_cpu_ms_per_10s"] = cpu * 1000;
    state.counters["frames_while_idle"] = frames - 1;
  }
}
BENCHMARK(BM_IdleCPU)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace toolkit::app
