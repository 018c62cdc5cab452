// The router's per-frame cost for a list of buttons: each frame every button
// pulls its pointer, focus and key events, the list is handed over, and a
// pointer move is queued. Items are buttons, so items per second should stay
// flat as the count grows: the frame's cost is linear in the buttons.
#include <benchmark/benchmark.h>

#include "toolkit/io/event/op.h"
#include "toolkit/io/input/router.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::io::input {
namespace {

struct Button {
  int state = 0;
};

// keys: how many key filters each button pulls (Enter, Space, Escape, ...).
void routerFrame(benchmark::State& st, int keys) {
  static const char* const kNames[] = {key::NameReturn, key::NameSpace, key::NameEscape,
                                       key::NameEnter, key::NameF2};
  const int n = int(st.range(0));
  std::vector<Button> buttons(static_cast<std::size_t>(n));
  op::Ops ops;
  Router r;
  float x = 0;
  std::vector<Filter> fs;
  for (auto _ : st) {
    for (const Button& b : buttons) {
      fs.clear();
      fs.push_back(pointer::Filter{.Target = &b,
                                   .Kinds = pointer::Press | pointer::Release | pointer::Enter |
                                            pointer::Leave | pointer::Cancel});
      fs.push_back(key::FocusFilter{&b});
      for (int k = 0; k < keys; k++) fs.push_back(key::Filter{.Focus = &b, .Name = kNames[k]});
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

void BM_RouterFrame(benchmark::State& st) { routerFrame(st, 1); }
BENCHMARK(BM_RouterFrame)->Arg(10)->Arg(100);

// A long list: every button pulls three key filters.
void BM_RouterFrameKeys(benchmark::State& st) { routerFrame(st, 3); }
BENCHMARK(BM_RouterFrameKeys)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace toolkit::io::input
