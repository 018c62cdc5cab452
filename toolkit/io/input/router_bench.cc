// The router's per-frame cost for a screenful of buttons: each frame every
// button pulls its pointer and focus events, the list is handed over, and a
// pointer move is queued.
#include <benchmark/benchmark.h>

#include "toolkit/io/event/op.h"
#include "toolkit/io/input/router.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::io::input {
namespace {

struct Button {
  int state = 0;
};

void BM_RouterFrame(benchmark::State& st) {
  const int n = int(st.range(0));
  std::vector<Button> buttons(static_cast<std::size_t>(n));
  op::Ops ops;
  Router r;
  float x = 0;
  for (auto _ : st) {
    for (const Button& b : buttons) {
      const Filter fs[] = {
          pointer::Filter{.Target = &b,
                          .Kinds = pointer::Press | pointer::Release | pointer::Enter |
                                   pointer::Leave | pointer::Cancel},
          key::FocusFilter{&b}, key::Filter{.Focus = &b, .Name = "⏎"}};
      while (r.Event(fs)) {
      }
    }
    ops.Reset();
    for (int i = 0; i < n; i++) {
      op::clip::Stack s = op::clip::Rect(image::Rect(0, i * 20, 200, i * 20 + 18)).Push(ops);
      event::Op(ops, &buttons[std::size_t(i)]);
      s.Pop();
    }
    r.Frame(ops);
    pointer::Event move;
    move.Kind = pointer::Move;
    x = x > 190 ? 0 : x + 1;
    move.Position = {x, float(n) * 10};
    r.Queue(move);
    benchmark::DoNotOptimize(r.Cursor());
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_RouterFrame)->Arg(10)->Arg(100);

}  // namespace
}  // namespace toolkit::io::input
