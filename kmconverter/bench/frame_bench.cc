// The UI thread's CPU for the window's frames, without the GPU: the views'
// layout and the input router's work for a frame that only moves the pointer
// between two rows, and for a frame of one wheel step, with 20 and with
// 5,000 rows in the file list. The same frames both ways; compare the rows.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/testing.h"
#include "kmconverter/ui.h"
#include "toolkit/io/input/router.h"
#include "toolkit/io/pointer/pointer.h"

namespace kmconverter {
namespace {

namespace pointer = toolkit::io::pointer;

// Recordings to list: empty files, all the file list looks at.
class Files {
 public:
  explicit Files(int n) {
    for (int i = 0; i < n; i++) {
      paths.push_back(dir_ / ("cam" + std::to_string(i) + ".avi"));
      std::ofstream(paths.back()) << "x";
    }
  }
  std::vector<std::string> paths;

 private:
  base::testing::TempDir dir_{"kmframe-"};
};

// The window's loop without a window: each frame lays out the views through
// a real router.
struct Loop {
  std::unique_ptr<UI> ui = newUI(nullptr);
  toolkit::op::Ops ops;
  toolkit::io::input::Router router;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::chrono::nanoseconds t{0};

  void Frame() {
    ops.Reset();
    now += std::chrono::milliseconds(16);
    t += std::chrono::milliseconds(16);
    layout::Context gtx;
    gtx.Constraints = layout::Exact({760, 520});
    gtx.Now = now;
    gtx.Source = router.Source();
    gtx.Ops = &ops;
    ui->frame(gtx);
    router.Frame(ops);
  }
  void Pointer(pointer::Kind kind, float y, float scroll = 0) {
    pointer::Event e;
    e.Kind = kind;
    e.Position = {300, y};
    e.Scroll = {0, scroll};
    e.Time = t;
    router.Queue(e);
  }
};

void BM_HoverFrame(benchmark::State& state) {
  Files files(static_cast<int>(state.range(0)));
  Loop loop;
  loop.ui->m.addFiles(files.paths);
  loop.Frame();
  int i = 0;
  for (auto _ : state) {
    // Between the second and the third row.
    loop.Pointer(pointer::Move, 78 + 34 + 17 + (i++ % 2) * 34);
    loop.Frame();
  }
  state.SetLabel(std::to_string(loop.ui->m.files.size()) + " rows");
}
BENCHMARK(BM_HoverFrame)->Arg(20)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_WheelStepFrame(benchmark::State& state) {
  Files files(static_cast<int>(state.range(0)));
  Loop loop;
  loop.ui->m.addFiles(files.paths);
  loop.Frame();
  int i = 0;
  for (auto _ : state) {
    // Down and up again, so that the list never meets its end.
    loop.Pointer(pointer::Scroll, 300, (i++ % 2) ? -40 : 40);
    loop.Frame();
  }
  state.SetLabel(std::to_string(loop.ui->m.files.size()) + " rows");
}
BENCHMARK(BM_WheelStepFrame)->Arg(20)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kmconverter
