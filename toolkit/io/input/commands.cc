// Router commands, the clipboard queue and the queries the window makes after
// each frame.
#include <algorithm>

#include "base/overloaded.h"
#include "toolkit/io/input/router.h"

namespace toolkit::io::input {

// Whether te's handler has a processedFilter that would take this event. Focus, edit, snippet,
// selection and composition events count when that filter is focusable. Other events go through
// its pointer part. A nil tag, or one with no handler this frame, takes nothing.
bool Router::processedTakes(const taggedEvent& te) const {
  const internal::handler* h = te.tag ? handlers_.find(te.tag) : nullptr;
  if (!h) return false;
  const internal::handlerFilter& f = h->processedFilter;
  if (std::holds_alternative<key::FocusEvent>(te.event) ||
      std::holds_alternative<key::EditEvent>(te.event) ||
      std::holds_alternative<key::SnippetEvent>(te.event) ||
      std::holds_alternative<key::SelectionEvent>(te.event) ||
      std::holds_alternative<key::CompositionEvent>(te.event)) {
    return f.focusable;
  }
  return f.pointer.Matches(te.event);
}

// Runs cmd at once only when nothing is deferred and none of its events would reach a handler
// whose processed filter takes them. Otherwise cmd joins commands_, and deferring_ stays set so
// every later command queues behind it in order.
void Router::execute(const Command& cmd) {
  if (!deferring_) {
    std::vector<taggedEvent> events;
    internal::inputState st = executeCommand(state(), cmd, events);
    bool blocked = std::any_of(events.begin(), events.end(),
                               [&](const taggedEvent& te) { return processedTakes(te); });
    if (!blocked) {
      // Input that was waiting is routed again against the state the command
      // produced.
      std::vector<input::Event> requeue;
      // Entries past the first carry queued input not yet delivered. Their events are gathered
      // here so the input can be routed again once the list is cut back to the first entry.
      for (std::size_t i = 1; i < changes_.size(); i++) {
        if (changes_[i].event) requeue.push_back(*changes_[i].event);
      }
      // Only the first entry is kept. It is the base that the command's state and events are
      // recorded against.
      if (changes_.size() > 1) changes_.resize(1);
      changeState(std::nullopt, std::move(st), std::move(events));
      for (const input::Event& e : requeue) queueOne(e);
      return;
    }
  }
  // A handler already told that nothing is left this frame would miss the
  // command's events: it waits for the next frame, and so does everything
  // after it.
  deferring_ = true;
  commands_.push_back(cmd);
}

// Applies one command to the copy st and returns it, appending the events it causes to events.
// Clipboard writes and wakeups change router fields directly rather than the returned state.
internal::inputState Router::executeCommand(internal::inputState st, const Command& cmd,
                                            std::vector<taggedEvent>& events) {
  std::visit(base::Overloaded{
                 [&](const key::FocusCmd& c) {
                   st.key = keyQueue_.Focus(std::move(st.key), c.Tag, events);
                 },
                 [&](const key::SelectionCmd& c) {
                   // Selection and snippet commands take effect only for the focused tag. Commands
                   // for any other tag are dropped silently.
                   if (c.Tag != st.key.focus) return;
                   key::Range& r = st.key.content.Selection;
                   // The Range and Caret bases of the command are assigned separately. The
                   // selection's other fields, such as the Transform that EditorState fills in,
                   // are left as they were.
                   r = static_cast<const key::Range&>(c);
                   key::Caret& caret = st.key.content.Selection;
                   caret = static_cast<const key::Caret&>(c);
                 },
                 [&](const key::SnippetCmd& c) {
                   if (c.Tag != st.key.focus) return;
                   st.key.content.Snippet = static_cast<const key::Snippet&>(c);
                 },
                 [&](const key::SoftKeyboardCmd& c) {
                   st.key.state = c.Show ? TextInputState::Open : TextInputState::Close;
                 },
                 [&](const pointer::GrabCmd& c) {
                   st.pointer = pointerQueue_.grab(std::move(st.pointer), c.Tag, c.ID, events);
                 },
                 [&](const transfer::OfferCmd& c) {
                   st.pointer =
                       pointerQueue_.offerData(handlers_, std::move(st.pointer), c, events);
                 },
                 [&](const clipboard::WriteCmd& c) {
                   if (!c.Data) return;
                   // The stream is closed whether or not the read worked. Only a good read
                   // replaces the pending type and text.
                   auto data = transfer::ReadAll(*c.Data);
                   (void)c.Data->Close();
                   // A stream that cannot be read leaves the pending write alone.
                   if (!data.ok()) return;
                   clipMime_ = c.Type;
                   clipText_ = std::move(*data);
                 },
                 [&](const clipboard::ReadCmd& c) {
                   // A nil tag is ignored, and a tag already waiting is not listed twice. Two
                   // reads from one handler therefore give one DataEvent and a single request.
                   if (!c.Tag) return;
                   auto& rs = st.clipboard.receivers;
                   if (std::find(rs.begin(), rs.end(), c.Tag) != rs.end()) return;
                   rs.push_back(c.Tag);
                   clipRequested_ = true;
                 },
                 [&](const op::InvalidateCmd& c) {
                   // Keeps the earliest time asked for. For example, requests t then t-1s leave
                   // t-1s, while t+1s then t leave t.
                   if (!wakeup_ || c.At < wakeupTime_) {
                     wakeup_ = true;
                     wakeupTime_ = c.At;
                   }
                 },
             },
             cmd);
  return st;
}

// The last state's cursor, so that the shape follows the pointer at once,
// before the events of its moves are pulled.
pointer::Cursor Router::Cursor() const { return lastState().pointer.cursor; }

// Hands out the pending wakeup once: the flag is cleared even when the override below is returned.
// Queued input or undelivered events replace it with the zero time point, which asks for a frame
// at once.
std::pair<std::chrono::steady_clock::time_point, bool> Router::WakeupTime() {
  auto t = wakeupTime_;
  bool w = wakeup_;
  wakeup_ = false;
  // Events waiting for a handler always want a frame.
  if (changes_.size() > 1 || (changes_.size() == 1 && !changes_[0].events.empty())) {
    return {std::chrono::steady_clock::time_point{}, true};
  }
  return {t, w};
}

// A read request is reported once, and only while some receiver is still waiting in the last
// state.
bool Router::ClipboardRequested() {
  bool r = clipRequested_ && !lastState().clipboard.receivers.empty();
  clipRequested_ = false;
  return r;
}

// Empties the receivers so each can ask again. Without this, a later ReadCmd would find its tag
// still listed and make no request.
void Router::ClipboardReadFailed() {
  internal::inputState st = lastState();
  if (st.clipboard.receivers.empty()) return;
  st.clipboard.receivers.clear();
  changeState(std::nullopt, std::move(st), {});
}

// Moves the pending write out, so each write reaches the window once.
std::optional<ClipboardWrite> Router::WriteClipboard() {
  if (!clipText_) return std::nullopt;
  ClipboardWrite w{clipMime_, std::move(*clipText_)};
  clipText_.reset();
  return w;
}

// Returns the pending keyboard request and records a new state with Keep. Open or Close is
// therefore reported once.
input::TextInputState Router::TextInputState() {
  // Taken from the last state: after a frame, when the window asks, the list
  // has one entry and it is also the observed state.
  internal::inputState st = lastState();
  input::TextInputState req = st.key.state;
  st.key.state = TextInputState::Keep;
  changeState(std::nullopt, std::move(st), {});
  return req;
}

// Compares the focused handler's hint with the one last reported and stores it, so changed is true
// once per change. With no focus, or a focus with no handler, the stored hint comes back with
// false.
std::pair<key::InputHint, bool> Router::TextInputHint() {
  const Tag& focus = state().key.focus;
  const internal::handler* h = focus ? handlers_.find(focus) : nullptr;
  if (!h) return {keyQueue_.hint, false};
  bool changed = h->key.hint != keyQueue_.hint;
  keyQueue_.hint = h->key.hint;
  return {h->key.hint, changed};
}

// Combines the key content with the focused handler's transform. The identity is used when the
// focus has no handler this frame.
input::EditorState Router::EditorState() const {
  const internal::keyState& ks = state().key;
  input::EditorState es = ks.content;
  const internal::handler* h = ks.focus ? handlers_.find(ks.focus) : nullptr;
  es.Selection.Transform = h ? h->key.trans : f32::Affine2D();
  return es;
}

std::optional<system::Action> Router::ActionAt(f32::Point p) const {
  std::optional<system::Action> action;
  // A hit area with no action returns true and leaves action unset. The first one with an action
  // records it and returns false.
  pointerQueue_.hitTest(p, [&](const internal::hitNode& n) {
    const internal::areaNode& a = pointerQueue_.areas[std::size_t(n.area)];
    if (a.action == system::Action{}) return true;
    action = a.action;
    return false;
  });
  return action;
}

// Works from the last state, so several moves before the next frame each start from the previous
// move's result.
void Router::MoveFocus(FocusStep step) {
  internal::inputState st = lastState();
  std::vector<taggedEvent> events;
  st.key = keyQueue_.MoveFocus(handlers_, step, std::move(st.key), events);
  changeState(std::nullopt, std::move(st), std::move(events));
}

// Shifts needed per axis, from the focus entry's bounds relative to c, its area's clip within
// viewport. For example, with the clip at 0..100, a child at y -50..-30 gives -50 and -130. Both
// are negative, so max gives -50. A child at 120..130 gives 120 and 30, so min gives 30. Mixed
// signs, as for a child taller than the clip or inside it, give 0.
void Router::RevealFocus(image::Rectangle viewport) {
  const internal::dirFocusEntry* e = keyQueue_.entryFor(handlers_, lastState().key.focus);
  if (!e) return;
  image::Rectangle bounds = e->bounds;
  image::Rectangle c = pointerQueue_.ClipFor(e->area, viewport);
  image::Point a = bounds.Min.Sub(c.Min);
  image::Point b = bounds.Max.Sub(c.Max);
  auto axis = [](int a, int b) {
    if (std::max(a, b) < 0) return std::max(a, b);
    if (std::min(a, b) > 0) return std::min(a, b);
    return 0;
  };
  ScrollFocus({axis(a.X, b.X), axis(a.Y, b.Y)});
}

// The focus's area comes from its focus order entry, or else from its handler's pointer area,
// stored plus one so that zero means none. A focus with neither sends nothing. Otherwise a touch
// scroll of dist goes to that area.
void Router::ScrollFocus(image::Point dist) {
  const Tag& focus = lastState().key.focus;
  const internal::dirFocusEntry* e = keyQueue_.entryFor(handlers_, focus);
  int area = -1;
  if (e) {
    area = e->area;
  } else if (const internal::handler* h = focus ? handlers_.find(focus) : nullptr) {
    area = h->pointer.areaPlusOne - 1;
  }
  if (area < 0) return;
  pointer::Event ev;
  ev.Kind = pointer::Scroll;
  ev.Source = pointer::Touch;
  ev.Scroll = {float(dist.X), float(dist.Y)};
  std::vector<taggedEvent> events;
  pointerQueue_.Deliver(handlers_, area, ev, events);
  // The state itself is unchanged; only the delivered events are recorded.
  changeState(std::nullopt, lastState(), std::move(events));
}

}  // namespace toolkit::io::input
