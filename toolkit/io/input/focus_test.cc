// Keyboard focus, commands, the clipboard and the window queries of a real
// Router.
#include <gtest/gtest.h>

#include <functional>

#include "toolkit/io/event/op.h"
#include "toolkit/io/input/router.h"
#include "toolkit/io/transfer/testing.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::io::input {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Widget {
  int state = 0;
};

// Lays out frames of rectangular clip areas, each holding one widget's handler op, then reads
// focus back through the router's Source.
class FocusTest : public ::testing::Test {
 protected:
  struct Item {
    const Widget* w;
    image::Rectangle r;
  };

  // Declares every item focusable during "layout", then records the frame.
  void Frame(const std::vector<Item>& items) {
    // Each widget pulls with a FocusFilter before the frame is recorded. The items are then laid
    // out in the given order, which becomes the tab order.
    for (const Item& it : items) Drain(it.w);
    ops_.Reset();
    for (const Item& it : items) {
      op::clip::Stack s = op::clip::Rect(it.r).Push(ops_);
      event::Op(ops_, it.w);
      s.Pop();
    }
    r_.Frame(ops_);
  }

  // The focus events left for w.
  std::vector<bool> Drain(const Widget* w) {
    // A pull that ends empty also tells w that nothing is left this frame. Later tests rely on
    // that to make commands defer.
    std::vector<bool> out;
    const Filter f = key::FocusFilter{w};
    while (auto e = r_.Event(std::span(&f, 1))) {
      if (auto* fe = std::get_if<key::FocusEvent>(&*e)) out.push_back(fe->Focus);
    }
    return out;
  }

  // The first of ws that the source reports as focused, or null.
  const Widget* Focused(std::initializer_list<const Widget*> ws) {
    for (const Widget* w : ws) {
      if (r_.Source().Focused(w)) return w;
    }
    return nullptr;
  }

  op::Ops ops_;
  Router r_;
};

TEST_F(FocusTest, TabOrderWrapsBothWays) {
  Widget a, b, c;
  // c comes first in the list but lies lowest, so the steps below show that tab order follows
  // declaration, not position.
  const std::vector<Item> items = {{&c, image::Rect(0, 50, 10, 60)},  // declared first
                                   {&a, image::Rect(0, 0, 10, 10)},
                                   {&b, image::Rect(0, 20, 10, 30)}};
  Frame(items);
  struct Step {
    FocusStep step;
    const Widget* want;
  };
  // Tab order is declaration order: c, a, b.
  const Step steps[] = {{FocusBackward, &b},  // without focus: the last
                        {FocusForward, &c},   // wraps
                        {FocusForward, &a},  {FocusForward, &b}, {FocusBackward, &a},
                        {FocusBackward, &c}, {FocusBackward, &b}};
  for (const Step& s : steps) {
    r_.MoveFocus(s.step);
    EXPECT_EQ(Focused({&a, &b, &c}), s.want);
  }
  // A router that has seen no frame has no order, so a move focuses nothing.
  Router fresh;
  fresh.MoveFocus(FocusForward);  // no order: nothing
  EXPECT_FALSE(fresh.Source().Focused(&a));
}

TEST_F(FocusTest, DirectionalMovesInAGrid) {
  // wa wb wc wf on the top row (wf is lower but its centre lies above wa's
  // bottom), wd we below.
  Widget wa, wb, wc, wd, we, wf;
  const std::vector<Item> items = {
      {&wa, image::Rect(0, 0, 10, 10)},   {&wb, image::Rect(20, 0, 30, 10)},
      {&wc, image::Rect(40, 0, 50, 10)},  {&wd, image::Rect(5, 20, 15, 30)},
      {&we, image::Rect(35, 20, 45, 30)}, {&wf, image::Rect(60, 4, 70, 14)},
  };
  struct Case {
    const char* name;
    const Widget* from;  // null: no focus
    FocusStep step;
    const Widget* want;
  };
  // From wb, centre (25,5), wd at (10,25) and we at (40,25) are each 15 across and 20 down. That
  // is the tie the first case breaks in favour of we.
  const Case cases[] = {
      {"down from the middle: tie goes to the later entry", &wb, FocusDown, &we},
      {"down from the left", &wa, FocusDown, &wd},
      {"up to the nearest centre", &wd, FocusUp, &wa},
      {"up from the top row", &wa, FocusUp, &wa},
      {"right along the row", &wa, FocusRight, &wb},
      {"a lower button joins the row", &wc, FocusRight, &wf},
      {"right on the last does nothing", &wf, FocusRight, &wf},
      {"left on the first does nothing", &wa, FocusLeft, &wa},
      {"right does not wrap to the next row", &we, FocusRight, &we},
      {"down without focus", nullptr, FocusDown, &wa},
      {"up without focus", nullptr, FocusUp, &wa},
  };
  const std::initializer_list<const Widget*> all = {&wa, &wb, &wc, &wd, &we, &wf};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Focus is set by command before the frame, so each move starts from a settled state. A null
    // from clears focus.
    r_.Source().Execute(key::FocusCmd{c.from});
    Frame(items);
    ASSERT_EQ(Focused(all), c.from);
    r_.MoveFocus(c.step);
    EXPECT_EQ(Focused(all), c.want);
  }
}

TEST_F(FocusTest, FocusChanges) {
  Widget a, b;
  const std::vector<Item> items = {{&a, image::Rect(0, 0, 10, 10)},
                                   {&b, image::Rect(20, 0, 30, 10)}};
  Frame(items);
  Frame(items);
  r_.Source().Execute(key::FocusCmd{&a});
  // The focus change alone leaves a Close request for the soft keyboard.
  EXPECT_EQ(r_.TextInputState(), TextInputState::Close);
  EXPECT_EQ(Drain(&a), std::vector<bool>{true});
  // Focusing the focused tag again sends nothing.
  r_.Source().Execute(key::FocusCmd{&a});
  Frame(items);
  EXPECT_EQ(Drain(&a), std::vector<bool>{});
  // A to B: the loser's event first; an open keyboard request survives.
  // (A new frame first: a has just been told nothing is left, which would
  // defer the change.)
  Frame(items);
  r_.Source().Execute(key::SoftKeyboardCmd{true});
  r_.Source().Execute(key::FocusCmd{&b});
  const Filter both[] = {key::FocusFilter{&a}, key::FocusFilter{&b}};
  std::vector<bool> got;
  while (auto e = r_.Event(both)) got.push_back(std::get<key::FocusEvent>(*e).Focus);
  EXPECT_EQ(got, (std::vector<bool>{false, true}));
  // The Open request is handed out once; the next query reads Keep.
  EXPECT_EQ(r_.TextInputState(), TextInputState::Open);
  EXPECT_EQ(r_.TextInputState(), TextInputState::Keep);
  // b leaves the interface: focus goes silently, with a Close request.
  Frame({{&a, image::Rect(0, 0, 10, 10)}});
  EXPECT_EQ(Focused({&a, &b}), nullptr);
  EXPECT_EQ(r_.TextInputState(), TextInputState::Close);
  EXPECT_EQ(Drain(&b), std::vector<bool>{});
}

TEST_F(FocusTest, FocusOutsideTheOrderIsHandledSafely) {
  // Focus given by command to a tag with no place in this frame's order
  // (it is dropped at the next frame): moves and reveals must not read
  // outside the orders.
  Widget a, b, stray;
  Frame({{&a, image::Rect(0, 0, 10, 10)}, {&b, image::Rect(0, 20, 10, 30)}});
  r_.Source().Execute(key::FocusCmd{&stray});
  ASSERT_TRUE(r_.Source().Focused(&stray));
  // The stray tag has no entry and no handler. Reveal and scroll therefore send nothing, and the
  // editor transform falls back to the identity.
  r_.RevealFocus(image::Rect(0, 0, 5, 5));
  r_.ScrollFocus({0, 10});
  EXPECT_EQ(r_.EditorState().Selection.Transform, f32::Affine2D());
  // Directional moves treat such a focus as none.
  r_.MoveFocus(FocusRight);
  // Each kind of move, from a focus outside the order, lands on a, as it would with no focus.
  EXPECT_TRUE(r_.Source().Focused(&a));
  r_.Source().Execute(key::FocusCmd{&stray});
  r_.MoveFocus(FocusDown);
  EXPECT_TRUE(r_.Source().Focused(&a));
  r_.Source().Execute(key::FocusCmd{&stray});
  r_.MoveFocus(FocusForward);
  EXPECT_TRUE(r_.Source().Focused(&a));
}

TEST_F(FocusTest, EditorStateOfTheFocusedHandler) {
  Widget ed, other;
  Drain(&ed);
  ops_.Reset();
  // The offset wraps the handler op, so ed's handler transform is the offset (7,9). EditorState
  // reports it as the selection's transform.
  op::TransformStack t = op::Offset({7, 9}).Push(ops_);
  op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 50, 10)).Push(ops_);
  event::Op(ops_, &ed);
  s.Pop();
  t.Pop();
  r_.Frame(ops_);
  r_.Source().Execute(key::FocusCmd{&ed});
  key::SelectionCmd sel;
  sel.Tag = &ed;
  sel.Start = 2;
  sel.End = 5;
  sel.Ascent = 8;
  r_.Source().Execute(sel);
  key::SnippetCmd ignored;
  ignored.Tag = &other;  // not focused: ignored
  ignored.Text = "x";
  r_.Source().Execute(ignored);
  EditorState es = r_.EditorState();
  EXPECT_EQ(es.Selection.Start, 2);
  EXPECT_EQ(es.Selection.End, 5);
  EXPECT_EQ(es.Selection.Ascent, 8);
  // The snippet for other was dropped, so the focused content keeps its empty snippet text.
  EXPECT_EQ(es.Snippet.Text, "");
  EXPECT_EQ(es.Selection.Transform, f32::Affine2D().Offset({7, 9}));
}

TEST_F(FocusTest, TextInputEventsGoToTheFocus) {
  Widget ed;
  const Filter f = key::FocusFilter{&ed};
  auto pull = [&] {
    std::vector<input::Event> got;
    while (auto e = r_.Event(std::span(&f, 1))) {
      if (!std::holds_alternative<key::FocusEvent>(*e)) got.push_back(*e);
    }
    return got;
  };
  Frame({{&ed, image::Rect(0, 0, 50, 10)}});
  r_.Queue(key::EditEvent{{0, 0}, "lost"});  // nothing has focus: dropped
  r_.Source().Execute(key::FocusCmd{&ed});
  key::SnippetCmd sn;
  sn.Tag = &ed;
  sn.Start = 5;
  sn.End = 10;
  sn.Text = "hello";
  r_.Source().Execute(sn);
  // Drains the focus event and anything else queued before the cases start.
  pull();
  struct Case {
    const char* name;
    input::Event queued;
    input::Event want;
  };
  // The focused handler holds the snippet 5..10 from sn. Each want is how a request queued against
  // that snippet reaches the focus.
  const Case cases[] = {
      {"edit", key::EditEvent{{1, 2}, "x"}, key::EditEvent{{1, 2}, "x"}},
      {"snippet request overlapping the start", key::SnippetEvent{7, 20}, key::SnippetEvent{5, 20}},
      {"reversed request inside", key::SnippetEvent{12, 8}, key::SnippetEvent{5, 10}},
      {"request outside", key::SnippetEvent{0, 3}, key::SnippetEvent{0, 3}},
      {"request ending at the snippet's end", key::SnippetEvent{10, 12}, key::SnippetEvent{10, 12}},
      {"composition put in order", key::CompositionEvent{9, 3}, key::CompositionEvent{3, 9}},
      {"selection", key::SelectionEvent{4, 1}, key::SelectionEvent{4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame({{&ed, image::Rect(0, 0, 50, 10)}});
    r_.Queue(c.queued);
    std::vector<input::Event> got = pull();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].index(), c.want.index());
    std::visit(
        [&](const auto& g) {
          using T = std::decay_t<decltype(g)>;
          // DataEvent is left out of the comparison; no case queues one.
          if constexpr (!std::is_same_v<T, transfer::DataEvent>) {
            EXPECT_TRUE(g == std::get<T>(c.want));
          }
        },
        got[0]);
  }
}

TEST_F(FocusTest, InputHintIsReportedWhenItChanges) {
  // No writer of this program records a hint; the encoding has it.
  Widget ed;
  Drain(&ed);
  ops_.Reset();
  op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 50, 10)).Push(ops_);
  event::Op(ops_, &ed);
  // A hand-written record of two bytes, the hint op code and then hint 3, referring to ed's tag.
  auto b = ::toolkit::internal::ops::Write1(ops_.Internal, 2,
                                            ::toolkit::internal::ops::Ref::Value(event::Tag(&ed)));
  b[0] = ::toolkit::internal::ops::OpKeyInputHint;
  b[1] = 3;
  s.Pop();
  r_.Frame(ops_);
  // Without focus the stored hint, still zero, comes back with false.
  EXPECT_EQ(r_.TextInputHint(), std::make_pair(key::InputHint(0), false));  // no focus
  r_.Source().Execute(key::FocusCmd{&ed});
  // The first query after focusing reports the change. The second finds the same hint and reports
  // none.
  EXPECT_EQ(r_.TextInputHint(), std::make_pair(key::InputHint(3), true));
  EXPECT_EQ(r_.TextInputHint(), std::make_pair(key::InputHint(3), false));
}

// ---- commands now or later ----

TEST_F(FocusTest, CommandAfterAPullThatFoundNothingWaitsForTheNextFrame) {
  Widget a, b;
  const std::vector<Item> items = {{&a, image::Rect(0, 0, 10, 10)},
                                   {&b, image::Rect(20, 0, 30, 10)}};
  Frame(items);
  Frame(items);
  // a has been told that nothing is left this frame.
  EXPECT_EQ(Drain(&a), std::vector<bool>{});
  // a's last pull ended empty and its filter takes focus events, so this command is deferred.
  r_.Source().Execute(key::FocusCmd{&a});
  const auto t = Clock::time_point{} + 5s;
  // The invalidate command could run at once, but it queues behind the deferred command.
  r_.Source().Execute(op::InvalidateCmd{t});  // after a deferred one: deferred too
  EXPECT_FALSE(r_.Source().Focused(&a));
  EXPECT_EQ(Drain(&a), std::vector<bool>{});
  // Neither the focus nor the wakeup applies until the next frame. Both then arrive in the order
  // they were given.
  EXPECT_FALSE(r_.WakeupTime().second);
  Frame(items);
  EXPECT_TRUE(r_.Source().Focused(&a));
  EXPECT_EQ(Drain(&a), std::vector<bool>{true});
  EXPECT_EQ(r_.WakeupTime(), std::make_pair(t, true));
}

TEST_F(FocusTest, EventsAfterADeferredCommandWaitForTheNextFrame) {
  Widget a, btn;
  const pointer::Filter pf{.Target = &btn, .Kinds = pointer::Press};
  auto frame = [&] {
    Drain(&a);
    const Filter f = pf;
    r_.Event(std::span(&f, 1));
    ops_.Reset();
    op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 10, 10)).Push(ops_);
    event::Op(ops_, &a);
    s.Pop();
    s = op::clip::Rect(image::Rect(20, 0, 30, 10)).Push(ops_);
    event::Op(ops_, &btn);
    s.Pop();
    r_.Frame(ops_);
  };
  frame();
  frame();
  Drain(&a);
  // a's empty pull makes this command wait. The press queued after it is held too, although btn's
  // own filter did not cause the wait.
  r_.Source().Execute(key::FocusCmd{&a});  // deferred
  pointer::Event press;
  press.Kind = pointer::Press;
  press.Buttons = pointer::ButtonPrimary;
  press.Position = {25, 5};
  r_.Queue(press);
  const Filter f = pf;
  EXPECT_FALSE(r_.Event(std::span(&f, 1)).has_value());
  frame();
  // After the frame, the deferred command and the held press both go through.
  EXPECT_TRUE(r_.Event(std::span(&f, 1)).has_value());
}

TEST_F(FocusTest, RedrawTimes) {
  const auto t = Clock::time_point{} + 100s;
  struct Case {
    std::vector<Clock::time_point> requests;
    Clock::time_point want;
  };
  // Each case's requests are given before a single WakeupTime call, which returns the earliest.
  // For example, the zero time point beats t.
  const Case cases[] = {
      {{t, t - 1s}, t - 1s},
      {{t, t - 1s, t + 1s}, t - 1s},
      {{t + 1s, t}, t},
      {{Clock::time_point{}, t}, Clock::time_point{}},
  };
  for (const Case& c : cases) {
    for (auto at : c.requests) r_.Source().Execute(op::InvalidateCmd{at});
    EXPECT_EQ(r_.WakeupTime(), std::make_pair(c.want, true));
    EXPECT_FALSE(r_.WakeupTime().second);  // handed out once
  }
  // Pending events want a frame at once, requested or not.
  Widget w;
  Frame({{&w, image::Rect(0, 0, 10, 10)}});
  // The focus command leaves a focus event not yet pulled, so WakeupTime asks for a frame at the
  // zero time point.
  r_.Source().Execute(key::FocusCmd{&w});
  EXPECT_EQ(r_.WakeupTime(), std::make_pair(Clock::time_point{}, true));
}

TEST_F(FocusTest, DisabledSourceDoesNothing) {
  Widget w;
  Source none;
  EXPECT_FALSE(none.Enabled());
  EXPECT_FALSE(none.Event(key::FocusFilter{&w}).has_value());
  Source off = r_.Source().Disabled();
  EXPECT_FALSE(off.Event(key::FocusFilter{&w}).has_value());
  // Executing on a disabled source leaves the router's wakeup untouched.
  off.Execute(op::InvalidateCmd{});
  EXPECT_FALSE(r_.WakeupTime().second);
  EXPECT_EQ(Drain(&w), std::vector<bool>{false});  // the reset was not spent
}

// ---- clipboard ----

using Stream = transfer::testing::TrackedStream;

TEST_F(FocusTest, ClipboardWrite) {
  auto good = std::make_shared<Stream>("copied");
  r_.Source().Execute(clipboard::WriteCmd{"text/plain", good});
  // The readable stream is read to its end and closed once.
  EXPECT_EQ(good->closed, 1);
  auto bad = std::make_shared<Stream>("", true);
  r_.Source().Execute(clipboard::WriteCmd{"text/html", bad});
  // The failing stream is closed as well, and it leaves the earlier plain-text write pending.
  EXPECT_EQ(bad->closed, 1);
  auto w = r_.WriteClipboard();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Type, "text/plain");
  EXPECT_EQ(w->Data, "copied");
  // The write is handed out once; a second query finds none.
  EXPECT_FALSE(r_.WriteClipboard().has_value());
}

TEST_F(FocusTest, ClipboardRead) {
  Widget w;
  const Filter f = transfer::TargetFilter{&w, "application/text"};
  auto pull = [&] {
    std::vector<transfer::DataEvent> got;
    while (auto e = r_.Event(std::span(&f, 1))) {
      if (auto* de = std::get_if<transfer::DataEvent>(&*e)) got.push_back(*de);
    }
    return got;
  };
  pull();
  Frame({});
  r_.Source().Execute(clipboard::ReadCmd{&w});
  // The second read of the same tag adds nothing, so the request is reported once and then
  // cleared.
  r_.Source().Execute(clipboard::ReadCmd{&w});
  EXPECT_TRUE(r_.ClipboardRequested());
  EXPECT_FALSE(r_.ClipboardRequested());
  auto first = std::make_shared<Stream>("one");
  // The data goes to w, the one waiting receiver, through the type in its TargetFilter.
  r_.Queue(transfer::DataEvent{"application/text", [first] { return transfer::Stream(first); }});
  std::vector<transfer::DataEvent> got = pull();
  ASSERT_EQ(got.size(), 1u);
  // Not opened before the next frame: the router closes it, and a late Open
  // yields nothing.
  Frame({});
  EXPECT_EQ(first->closed, 1);
  EXPECT_EQ(got[0].Open(), nullptr);
  // The receiver list was emptied: later data goes nowhere.
  auto second = std::make_shared<Stream>("two");
  r_.Queue(transfer::DataEvent{"application/text", [second] { return transfer::Stream(second); }});
  EXPECT_TRUE(pull().empty());
}

TEST_F(FocusTest, FailedClipboardReadLetsTheReceiverAskAgain) {
  Widget w;
  const Filter f = transfer::TargetFilter{&w, "application/text"};
  auto pull = [&] {
    int n = 0;
    while (auto e = r_.Event(std::span(&f, 1)))
      n += std::holds_alternative<transfer::DataEvent>(*e);
    return n;
  };
  pull();
  Frame({});
  r_.Source().Execute(clipboard::ReadCmd{&w});
  ASSERT_TRUE(r_.ClipboardRequested());
  // Without this call, w would still be listed as waiting, and the second ReadCmd below would make
  // no request.
  r_.ClipboardReadFailed();
  EXPECT_EQ(pull(), 0);
  Frame({});
  r_.Source().Execute(clipboard::ReadCmd{&w});
  EXPECT_TRUE(r_.ClipboardRequested()) << "the second paste made no request";
  // An opener that gives an empty stream is still delivered as one DataEvent.
  r_.Queue(transfer::DataEvent{"application/text", [] { return transfer::Stream(); }});
  EXPECT_EQ(pull(), 1);
}

// ---- window queries ----

TEST_F(FocusTest, ActionAt) {
  Widget button;
  ops_.Reset();
  op::clip::Stack bar = op::clip::Rect(image::Rect(0, 0, 760, 48)).Push(ops_);
  // The bar's area carries the move action.
  system::ActionInputOp{system::ActionMove}.Add(ops_);
  bar.Pop();
  // A button recorded after the bar, lying on it.
  op::clip::Stack b = op::clip::Rect(image::Rect(700, 0, 748, 48)).Push(ops_);
  event::Op(ops_, &button);
  b.Pop();
  r_.Frame(ops_);
  // At (710,10) the button, recorded later and carrying no action, gives no action even though the
  // bar lies below it. Outside both areas there is none.
  EXPECT_EQ(r_.ActionAt({100, 10}), system::ActionMove);
  EXPECT_EQ(r_.ActionAt({710, 10}), std::nullopt);
  EXPECT_EQ(r_.ActionAt({100, 100}), std::nullopt);
}

TEST_F(FocusTest, CursorOfTheHitArea) {
  Widget w;
  const Filter f = pointer::Filter{.Target = &w, .Kinds = pointer::Move};
  r_.Event(std::span(&f, 1));
  ops_.Reset();
  op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 10, 10)).Push(ops_);
  pointer::Add(ops_, pointer::Cursor::Pointer);
  event::Op(ops_, &w);
  s.Pop();
  r_.Frame(ops_);
  pointer::Event e;
  e.Kind = pointer::Move;
  e.Position = {5, 5};
  r_.Queue(e);
  // Cursor reads the last state, so the shape follows the move as soon as it is queued, before any
  // pull.
  EXPECT_EQ(r_.Cursor(), pointer::Cursor::Pointer);
  e.Position = {50, 5};
  r_.Queue(e);
  r_.Event(std::span(&f, 1));
  // Once the move outside the area is pulled, the cursor returns to the default.
  EXPECT_EQ(r_.Cursor(), pointer::Cursor::Default);
}

TEST_F(FocusTest, RevealFocusScrollsTheEnclosingHandler) {
  Widget scroller, child;
  struct Case {
    const char* name;
    image::Rectangle child;
    std::vector<f32::Point> want;
  };
  // With the viewport 0..100, the child above gives -50 and -130, so the nearer shift -50 is sent.
  // The child below gives 120 and 30, so 30 is sent. The straddling and inside children give mixed
  // signs, so the shift is 0 and nothing arrives.
  const Case cases[] = {
      {"above the viewport", image::Rect(0, -50, 10, -30), {{0, -50}}},
      {"below the viewport", image::Rect(0, 120, 10, 130), {{0, 30}}},
      {"taller than the viewport, straddling it", image::Rect(0, -10, 10, 200), {}},
      {"inside", image::Rect(0, 10, 10, 20), {}},
  };
  const Filter sf = pointer::Filter{.Target = &scroller,
                                    .Kinds = pointer::Scroll,
                                    .ScrollX = {-1000, 1000},
                                    .ScrollY = {-1000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drain(&child);
    // The scroller pulls with a filter that accepts scrolls of up to 1000 each way before the
    // frame is recorded.
    r_.Event(std::span(&sf, 1));
    ops_.Reset();
    op::clip::Stack s = op::clip::Rect(image::Rect(0, 0, 100, 100)).Push(ops_);
    event::Op(ops_, &scroller);
    op::clip::Stack cs = op::clip::Rect(c.child).Push(ops_);
    event::Op(ops_, &child);
    cs.Pop();
    s.Pop();
    r_.Frame(ops_);
    r_.Source().Execute(key::FocusCmd{&child});
    // Draining the focus event leaves only the scrolls from RevealFocus. They go to the scroller,
    // the handler enclosing the child, as touch scrolls.
    Drain(&child);
    r_.RevealFocus(image::Rect(0, 0, 100, 100));
    std::vector<f32::Point> got;
    while (auto e = r_.Event(std::span(&sf, 1))) {
      const auto& pe = std::get<pointer::Event>(*e);
      EXPECT_EQ(pe.Source, pointer::Touch);
      got.push_back(pe.Scroll);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace toolkit::io::input
