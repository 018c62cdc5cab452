// The window's input router. It takes each frame's operation list and sorts
// the window's events to the handlers the list declares; handlers pull their
// events with filters while they are laid out and send commands back.
//
// A Router is owned in place by the window (it is neither copied nor moved:
// every Source points at it); a default-constructed one is empty and usable.
// It is confined to the UI task and has no locks: the window queues events,
// hands frames over and queries it on that task, and widgets pull from it
// during layout on the same task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/io/event/tag.h"
#include "toolkit/io/input/input.h"
#include "toolkit/io/semantic/semantic.h"
#include "toolkit/io/system/system.h"
#include "toolkit/op/op.h"

namespace toolkit::io::input {

using event::Tag;
class Router;
struct InputOp;

// The direction of a keyboard focus move.
enum class FocusStep : uint8_t {};
inline constexpr FocusStep FocusRight{0};
inline constexpr FocusStep FocusLeft{1};
inline constexpr FocusStep FocusUp{2};
inline constexpr FocusStep FocusDown{3};
// Next in tab order.
inline constexpr FocusStep FocusForward{4};
// Previous in tab order.
inline constexpr FocusStep FocusBackward{5};

// The frame's handle on the router, carried by the layout context; valid while
// its router lives. A default-constructed source, or one made Disabled, is
// not enabled: it yields no events, ignores commands and reports no focus.
class Source {
 public:
  Source() = default;

  bool Enabled() const { return r_ != nullptr && !disabled_; }
  // A copy of this source that is not enabled.
  Source Disabled() const {
    Source s = *this;
    s.disabled_ = true;
    return s;
  }
  // The next event matching the filters, if any.
  std::optional<input::Event> Event(std::span<const Filter> filters) const;
  template <class... F>
  std::optional<input::Event> Event(const F&... filters) const {
    const std::array<Filter, sizeof...(F)> fs = {Filter(filters)...};
    return Event(std::span<const Filter>(fs));
  }
  // Runs the command now, or at the next frame when running it now would hide
  // its events from a handler that has already pulled them.
  void Execute(const Command& cmd) const;
  // Whether tag holds keyboard focus.
  bool Focused(Tag tag) const;

 private:
  friend class Router;
  Router* r_ = nullptr;
  bool disabled_ = false;
};

// A pending clipboard write handed to the window.
struct ClipboardWrite {
  std::string Type;
  std::string Data;
};

namespace internal {

// The pointer side of a handler's filters.
struct pointerFilter {
  pointer::Kind kinds{};
  pointer::ScrollRange scrollX, scrollY;
  std::vector<std::string> sourceMimes, targetMimes;

  void Add(const Filter& f);
  void Merge(const pointerFilter& o);
  bool Matches(const input::Event& e) const;
  // Splits s into the part this handler's scroll ranges take and the rest.
  std::pair<f32::Point, f32::Point> clampScroll(f32::Point s) const;  // (remainder, taken)
  void Reset();
};

// The filters a handler has passed.
struct handlerFilter {
  pointerFilter pointer;
  bool focusable = false;

  void Add(const Filter& f);
  void Merge(const handlerFilter& o);
  // Zeroes every field, keeping the MIME lists' storage.
  void Reset();
};

struct pointerHandler {
  // Index of the handler's hit area plus one; 0 when the tag has no area in
  // the current list.
  int areaPlusOne = 0;
  // The pointer reset event has been handed out.
  bool setup = false;
};

struct keyHandler {
  // The focusable tag has an input operation in the current list.
  bool visible = false;
  // The focus reset event has been handed out.
  bool reset = false;
  key::InputHint hint = 0;
  // Position in the tab order plus one; 0 when not in it.
  int orderPlusOne = 0;
  // Index in the directional order; meaningful only while visible.
  int dirOrder = 0;
  // The transform in force at the tag's last input operation.
  f32::Affine2D trans;
};

struct handler {
  // Named since the last frame; handlers not active at a frame are forgotten.
  bool active = false;
  pointerHandler pointer;
  keyHandler key;
  // In force for routing now.
  handlerFilter filter;
  // Declared during the current layout; becomes filter at the next frame.
  handlerFilter nextFilter;
  // Filters for which a pull during the current layout found nothing left.
  handlerFilter processedFilter;
};

// Every handler the router knows, kept in the order in which the tags first
// appeared so that walks over all handlers are reproducible.
class handlerMap {
 public:
  handler* find(const Tag& t) const;
  handler& getOrCreate(const Tag& t);
  // Calls f(tag, handler) in order of first appearance.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [tag, h] : entries_) f(tag, *h);
  }
  // Removes handlers that were not active and marks the others inactive.
  void sweep();
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<Tag, std::unique_ptr<handler>>> entries_;
  std::unordered_map<Tag, handler*> index_;
};

struct taggedFilter {
  Tag tag;
  handlerFilter filter;
  // The tag's record, found once per pull.
  handler* h = nullptr;
};

// Key filters in the order in which they were first added, each once.
// Adding costs O(1) on average whatever the number of filters (an
// open-addressing index over the list) and clearing O(1) per filter; the
// storage is kept across frames, so a steady frame does not allocate.
class keyFilterList {
 public:
  void add(const key::Filter& f);
  void clear();
  std::size_t size() const { return list_.size(); }
  std::vector<key::Filter>::const_iterator begin() const { return list_.begin(); }
  std::vector<key::Filter>::const_iterator end() const { return list_.end(); }

 private:
  void insert(std::size_t at, std::size_t hash);
  void grow();

  std::vector<key::Filter> list_;
  // Per filter of list_: its hash and the slot that holds it.
  std::vector<std::size_t> hashes_;
  std::vector<uint32_t> slotOf_;
  // Index plus one into list_, 0 for a free slot. The size is 0 or a power
  // of two at least twice list_'s size.
  std::vector<uint32_t> slots_;
};

struct taggedEvent {
  input::Event event;
  // Nil for key presses and releases, which key filters match.
  Tag tag;
};

// A tracked pointer.
struct pointerInfo {
  pointer::ID id = 0;
  bool pressed = false;
  // The handlers under the pointer when it was pressed, or under it now while
  // it is not pressed, topmost first.
  std::vector<Tag> handlers;
  // The last event routed for it, with its kind as routed.
  pointer::Event last;
  // The handlers the pointer is inside of, for Enter and Leave.
  std::vector<Tag> entered;
  Tag dataSource;
  Tag dataTarget;
};

struct clipboardState {
  std::vector<Tag> receivers;
};

struct keyState {
  Tag focus;
  TextInputState state = TextInputState::Keep;
  EditorState content;
};

struct pointerState {
  pointer::Cursor cursor = pointer::Cursor::Default;
  std::vector<pointerInfo> pointers;
};

// The state that handlers observe.
struct inputState {
  clipboardState clipboard;
  keyState key;
  pointerState pointer;
};

struct stateChange {
  // The queued input event that caused the change, if any.
  std::optional<input::Event> event;
  inputState state;
  // Waiting to be pulled.
  std::vector<taggedEvent> events;
};

// One node per declared area and per input operation, in declaration order.
struct hitNode {
  // The node that was current when this one was added; following next walks
  // the enclosing handlers and areas up to the root. -1 for none.
  int next = -1;
  int area = 0;
  // Nil for an area's own node.
  Tag tag;
  // The node does not hide what was declared before it.
  bool pass = false;
};

struct areaOp {
  enum Kind : uint8_t { kRect = 0, kEllipse = 1 };
  uint8_t kind = kRect;
  image::Rectangle rect;
  // p is in area coordinates. A rectangle excludes its right and bottom
  // edges; an ellipse includes its boundary.
  bool Hit(f32::Point p) const;
};

struct semanticContent {
  Tag tag;
  std::string label, description;
  semantic::ClassOp cls = semantic::ClassOp::Unknown;
  SemanticGestures gestures{};
  bool selected = false;
  bool disabled = false;
};

struct areaNode {
  // From the area's coordinates to window coordinates.
  f32::Affine2D trans;
  areaOp area;
  pointer::Cursor cursor = pointer::Cursor::Default;
  int parent = -1, firstChild = -1, lastChild = -1, sibling = -1;
  bool semanticValid = false;
  semanticContent semantic;
  system::Action action{};

  // The area's two corners mapped to the window, floored and ceiled.
  image::Rectangle bounds() const;
};

// The hit tree of the current frame and the delivery of pointer events.
class pointerQueue {
 public:
  std::vector<hitNode> hitTree;
  std::vector<areaNode> areas;

  // Routes one queued pointer event.
  pointerState Push(const handlerMap& hs, pointerState st, const pointer::Event& e,
                    std::vector<taggedEvent>& events);
  // Re-evaluates every tracked pointer against the new hit tree.
  pointerState Frame(handlerMap& hs, pointerState st, std::vector<taggedEvent>& events);
  pointerState grab(pointerState st, Tag tag, pointer::ID id,
                    std::vector<taggedEvent>& events) const;
  pointerState offerData(const handlerMap& hs, pointerState st, const transfer::OfferCmd& cmd,
                         std::vector<taggedEvent>& events) const;
  // Delivers e along the handlers that enclose area, innermost first.
  void Deliver(const handlerMap& hs, int area, pointer::Event e,
               std::vector<taggedEvent>& events) const;
  // Forgets the scroll taken since the hit tree was built: called when a new
  // tree replaces it.
  void ForgetScroll() { scrolled_.clear(); }
  // Visits the hit nodes under window point p, topmost first, until visit
  // returns false; returns the cursor of the hit.
  pointer::Cursor hitTest(f32::Point p, const std::function<bool(const hitNode&)>& visit) const;
  // r intersected with the bounds of every area enclosing area.
  image::Rectangle ClipFor(int area, image::Rectangle r) const;
  f32::Point invTransform(int area, f32::Point p) const;

 private:
  bool hit(int area, f32::Point p, pointer::Cursor* cursor) const;
  void deliverEvent(const handlerMap& hs, const pointerInfo& p, pointer::Event e,
                    std::vector<taggedEvent>& events) const;
  bool deliverEnterLeaveEvents(const handlerMap& hs, pointer::Cursor& cursor, pointerInfo& p,
                               const pointer::Event& e, std::vector<taggedEvent>& events);
  void dragStep(const handlerMap& hs, pointerInfo& p, std::vector<taggedEvent>& events) const;
  void dropStep(const handlerMap& hs, pointerInfo& p, std::vector<taggedEvent>& events) const;
  void cancelTransfer(const handlerMap& hs, pointerInfo& p, std::vector<taggedEvent>& events) const;

  // Records the scroll that the events from index first of events hand to
  // their handlers, and moves what those handlers enclose accordingly;
  // false when they hand out none.
  bool takeScroll(std::size_t first, const std::vector<taggedEvent>& events);
  // Scratch for deliverEnterLeaveEvents: the handlers under the pointer,
  // topmost first.
  std::vector<Tag> hits_;
  // The scroll each handler has been handed since the hit tree was built, in
  // the handler's own pixels. A handler that takes a scroll moves what it encloses the
  // other way by as much in its next layout (the list's convention), so
  // until that layout the tree is read as if it had moved already: a pointer
  // that stays still over a scrolled list enters the row that comes under it
  // in the same layout that draws the list scrolled, not one frame later.
  // When the layout moves things otherwise, the re-evaluation at the next
  // frame puts hover right.
  std::vector<std::pair<Tag, f32::Point>> scrolled_;
  // From scrolled_, per area: where a window point lands in the tree as it
  // was built (the point plus the scroll of every handler enclosing the
  // area); and per hit node: the scroll of the handlers that enclose what is
  // declared after it. Meaningful only while scrolled_ is not empty.
  std::vector<f32::Point> areaShift_;
  std::vector<f32::Point> nodeShift_;
  // p moved for area, as the tree would be after the scroll taken.
  f32::Point shifted(int area, f32::Point p) const;
};

// Builds the hit tree while a list is collected.
class pointerCollector {
 public:
  explicit pointerCollector(pointerQueue* q) : q_(q) {}
  void Reset();
  void pushArea(bool ellipse, image::Rectangle bounds);
  void popArea();
  void pass() { state_.pass++; }
  void popPass();
  void setTrans(const f32::Affine2D& t) { state_.t = t; }
  // Back to the root area, with no open areas or pass-through regions.
  void resetState();
  void inputOp(Tag tag, pointerHandler& h);
  int currentArea() const;
  image::Rectangle currentAreaBounds() const;

 private:
  struct collectState {
    f32::Affine2D t;
    int nodePlusOne = 0;
    int pass = 0;
  };
  pointerQueue* q_;
  collectState state_;
  std::vector<int> nodeStack_;
  // The last frame's semantic strings, last area first, handed to this
  // frame's areas in order so that a steady frame reuses their storage.
  std::vector<std::string> spareText_;
};

struct dirFocusEntry {
  Tag tag;
  int row = 0;
  int area = 0;
  image::Rectangle bounds;
  // Scratch for sorting: the entry's place before the sort, which breaks ties.
  int seq = 0;
};

// Keyboard focus orders and focus changes.
class keyQueue {
 public:
  std::vector<Tag> order;
  std::vector<dirFocusEntry> dirOrder;
  // The hint last reported to the window.
  key::InputHint hint = 0;

  void Reset() {
    order.clear();
    dirOrder.clear();
  }
  void inputOp(Tag tag, handler& h, const f32::Affine2D& t, int area, image::Rectangle bounds);
  keyState Frame(handlerMap& hs, keyState st);
  keyState Focus(keyState st, Tag t, std::vector<taggedEvent>& events) const;
  keyState MoveFocus(const handlerMap& hs, FocusStep step, keyState st,
                     std::vector<taggedEvent>& events) const;
  // The directional entry of focus, or null when focus has none in the
  // current order (a focus given by command to a tag not laid out yet).
  const dirFocusEntry* entryFor(const handlerMap& hs, Tag focus) const;

 private:
  void updateFocusLayout(handlerMap& hs);
};

}  // namespace internal

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Queues window events, in order.
  void Queue(const input::Event& e);
  void Queue(std::span<const input::Event> events);
  // Takes the frame's operation list: rebuilds hit areas, handlers and focus
  // order, runs the commands deferred to this frame and re-evaluates hover
  // and focus. ops must stay unchanged during the call only.
  void Frame(const op::Ops& ops);
  // The next event matching the filters, if any.
  std::optional<input::Event> Event(std::span<const Filter> filters);
  // The live source for the frame that is laid out next.
  input::Source Source();

  // The cursor chosen by the last hit test.
  pointer::Cursor Cursor() const;
  // When the next frame is wanted; the zero time means at once. The request
  // is handed out once.
  std::pair<std::chrono::steady_clock::time_point, bool> WakeupTime();
  // True once after a handler asked for the clipboard's content.
  bool ClipboardRequested();
  // The window could not read the clipboard (no owner, a refusal, no text):
  // the waiting receivers are forgotten without data, so that each may ask
  // again.
  void ClipboardReadFailed();
  // The pending clipboard write, handed out once.
  std::optional<ClipboardWrite> WriteClipboard();
  // The on-screen keyboard request; reading it resets it to Keep.
  input::TextInputState TextInputState();
  // The focused handler's hint, and whether it differs from the last one
  // reported.
  std::pair<key::InputHint, bool> TextInputHint();
  // What the focused editor reported, with the transform of its area.
  input::EditorState EditorState() const;
  // The window action of the topmost area with an action under window point
  // p.
  std::optional<system::Action> ActionAt(f32::Point p) const;
  // Moves keyboard focus.
  void MoveFocus(FocusStep step);
  // Scrolls the focused handler into the viewport (window pixels).
  void RevealFocus(image::Rectangle viewport);
  // Scrolls the handlers enclosing the focused one by dist pixels.
  void ScrollFocus(image::Point dist);

 private:
  friend class input::Source;
  using taggedEvent = internal::taggedEvent;

  internal::handler& stateFor(Tag tag);
  const internal::inputState& state() const;
  const internal::inputState& lastState() const;
  void queueOne(const input::Event& e);
  internal::areaNode* currentAreaNode();
  void changeState(const std::optional<input::Event>& event, internal::inputState st,
                   std::vector<taggedEvent> events);
  // The steps of Event after grouping its filters, in order; pulledHandler
  // and takeEvent are parts of resetEvent and takeQueuedEvent.
  void registerFilters();
  std::optional<input::Event> resetEvent(std::span<const Filter> filters);
  std::optional<input::Event> takeQueuedEvent();
  void markProcessed();
  internal::handler& pulledHandler(const Tag& t);
  input::Event takeEvent(std::size_t j, std::size_t k);

  // The steps of Frame, in order (collect and the handlers' sweep come
  // between advanceFilters and runDeferredCommands).
  std::vector<input::Event> keepOneChange();
  void closeUnopenedTransfers();
  void advanceFilters();
  void runDeferredCommands();
  void updateHoverAndFocus();
  void collect(const op::Ops& ops);
  // The steps of collect, for one operation under the current transform t.
  void collectOp(const InputOp& o, f32::Affine2D& t);
  void pushTransform(const InputOp& o, f32::Affine2D& t);
  void popTransform(f32::Affine2D& t);
  void saveTransform(uint32_t slot, const f32::Affine2D& t);
  void loadTransform(uint32_t slot, f32::Affine2D& t);
  void addHandler(Tag tag, const f32::Affine2D& t);
  void execute(const Command& cmd);
  internal::inputState executeCommand(internal::inputState st, const Command& cmd,
                                      std::vector<taggedEvent>& events);
  bool processedTakes(const taggedEvent& e) const;
  void collapse(std::size_t j);

  std::vector<f32::Affine2D> savedTrans_;
  std::vector<f32::Affine2D> transStack_;
  internal::handlerMap handlers_;
  internal::pointerQueue pointerQueue_;
  internal::pointerCollector collector_{&pointerQueue_};
  internal::keyQueue keyQueue_;
  internal::keyFilterList keyFilter_, keyNextFilter_;
  std::vector<key::Filter> keyScratchFilter_;
  // The clipboard queue.
  bool clipRequested_ = false;
  std::string clipMime_;
  std::optional<std::string> clipText_;
  std::vector<internal::stateChange> changes_;
  ::toolkit::internal::ops::Reader reader_;
  bool wakeup_ = false;
  std::chrono::steady_clock::time_point wakeupTime_{};
  std::vector<Command> commands_;
  // Streams of delivered DataEvents that their receivers have not opened yet;
  // each cell is emptied when its receiver opens it, and closed at the next
  // frame otherwise.
  std::vector<std::shared_ptr<transfer::Stream>> transfers_;
  bool deferring_ = false;
  std::vector<internal::taggedFilter> scratchFilters_;
};

}  // namespace toolkit::io::input
