#include "toolkit/io/input/router.h"

#include <algorithm>
#include <type_traits>

#include "base/error.h"
#include "base/overloaded.h"
#include "toolkit/io/input/oplist.h"

namespace toolkit::io::input {

namespace {

// Whether a key filter takes e while focus holds keyboard focus. An empty
// name takes any key except a system one.
bool keyFilterMatches(const key::Filter& f, const Tag& focus, const key::Event& e, bool system) {
  if (f.Focus && f.Focus != focus) return false;
  if (!(f.Name == e.Name || (f.Name.empty() && !system))) return false;
  if (!Contain(e.Modifiers, f.Required)) return false;
  if ((e.Modifiers & ~(f.Required | f.Optional)) != key::Modifiers{}) return false;
  return true;
}

bool isFocusEvent(const input::Event& e) {
  return std::holds_alternative<key::FocusEvent>(e) || std::holds_alternative<key::EditEvent>(e) ||
         std::holds_alternative<key::SnippetEvent>(e) ||
         std::holds_alternative<key::SelectionEvent>(e) ||
         std::holds_alternative<key::CompositionEvent>(e);
}

// Whether filter f, collected for one handler, takes e.
bool filterTakes(const internal::handlerFilter& f, const input::Event& e) {
  if (isFocusEvent(e)) return f.focusable;
  return f.pointer.Matches(e);
}

Tag filterTarget(const Filter& f) {
  return std::visit(base::Overloaded{
                        [](const key::Filter&) { return Tag(); },
                        [](const key::FocusFilter& f) { return f.Target; },
                        [](const pointer::Filter& f) { return f.Target; },
                        [](const transfer::SourceFilter& f) { return f.Target; },
                        [](const transfer::TargetFilter& f) { return f.Target; },
                    },
                    f);
}

// Sorts a pull's filters by target into byTag, key filters apart into keys,
// reusing both lists' storage.
void groupFilters(std::span<const Filter> filters, std::vector<internal::taggedFilter>& byTag,
                  std::vector<key::Filter>& keys) {
  byTag.clear();
  keys.clear();
  for (const Filter& f : filters) {
    if (const auto* kf = std::get_if<key::Filter>(&f)) {
      keys.push_back(*kf);
      continue;
    }
    Tag target = filterTarget(f);
    if (!target) continue;
    auto it = std::find_if(byTag.begin(), byTag.end(),
                           [&](const internal::taggedFilter& tf) { return tf.tag == target; });
    if (it == byTag.end()) {
      byTag.push_back({target, {}});
      it = byTag.end() - 1;
    }
    it->filter.Add(f);
  }
}

// Whether a pull's filters, grouped as by groupFilters, take te, queued
// while focus held the keyboard.
bool pullTakes(const std::vector<internal::taggedFilter>& byTag,
               const std::vector<key::Filter>& keys, const Tag& focus,
               const internal::taggedEvent& te) {
  if (const auto* ke = std::get_if<key::Event>(&te.event); ke && !te.tag) {
    return std::any_of(keys.begin(), keys.end(), [&](const key::Filter& f) {
      return keyFilterMatches(f, focus, *ke, false);
    });
  }
  for (const internal::taggedFilter& tf : byTag) {
    if (tf.tag == te.tag) return filterTakes(tf.filter, te.event);
  }
  return false;
}

// Mixes the bits of h so that its low bits, which pick a slot, depend on
// all of them (the finaliser of SplitMix64).
std::size_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return std::size_t(h);
}

std::size_t keyFilterHash(const key::Filter& f) {
  uint64_t h = std::hash<std::string>{}(f.Name);
  h = h * 31 + f.Focus.Hash();
  h = h * 31 + uint32_t(f.Required);
  h = h * 31 + uint32_t(f.Optional);
  return mix(h);
}

constexpr uint32_t kMaxSaveSlots = 1 << 16;

// Applies what an operation says about the current area: its cursor, its
// window action, or a part of its semantic description.
void describeArea(internal::areaNode& a, const InputOp& o) {
  switch (o.code) {
    case InputOp::kCursor:
      a.cursor = pointer::Cursor(o.byte);
      return;
    case InputOp::kAction:
      a.action = system::Action(o.byte);
      return;
    case InputOp::kSemanticLabel:
      a.semantic.label = o.text;
      break;
    case InputOp::kSemanticDesc:
      a.semantic.description = o.text;
      break;
    case InputOp::kSemanticClass:
      a.semantic.cls = semantic::ClassOp(o.byte);
      break;
    case InputOp::kSemanticSelected:
      a.semantic.selected = o.byte != 0;
      break;
    case InputOp::kSemanticEnabled:
      a.semantic.disabled = o.byte == 0;
      break;
    default:
      return;
  }
  a.semanticValid = true;
}

}  // namespace

// ---- Source ----

std::optional<input::Event> Source::Event(std::span<const Filter> filters) const {
  if (!Enabled()) return std::nullopt;
  return r_->Event(filters);
}

void Source::Execute(const Command& cmd) const {
  if (Enabled()) r_->execute(cmd);
}

bool Source::Focused(Tag tag) const {
  if (!Enabled()) return false;
  return r_->state().key.focus == tag;
}

// ---- handler records ----

namespace internal {

void handlerFilter::Add(const Filter& f) {
  if (std::holds_alternative<key::FocusFilter>(f)) {
    focusable = true;
    return;
  }
  pointer.Add(f);
}

void handlerFilter::Merge(const handlerFilter& o) {
  focusable = focusable || o.focusable;
  pointer.Merge(o.pointer);
}

void handlerFilter::Reset() {
  focusable = false;
  pointer.Reset();
}

void keyFilterList::add(const key::Filter& f) {
  if (slots_.size() < 2 * (list_.size() + 1)) grow();
  const std::size_t h = keyFilterHash(f), mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) {
      list_.push_back(f);
      hashes_.push_back(h);
      slotOf_.push_back(0);
      insert(i, list_.size() - 1);
      return;
    }
    if (hashes_[s - 1] == h && list_[s - 1] == f) return;
  }
}

void keyFilterList::insert(std::size_t slot, std::size_t at) {
  slots_[slot] = uint32_t(at + 1);
  slotOf_[at] = uint32_t(slot);
}

void keyFilterList::grow() {
  std::size_t n = std::max<std::size_t>(16, slots_.size());
  while (n < 2 * (list_.size() + 1)) n *= 2;
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t at = 0; at < list_.size(); at++) {
    std::size_t i = hashes_[at] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    insert(i, at);
  }
}

void keyFilterList::clear() {
  for (uint32_t slot : slotOf_) slots_[slot] = 0;
  list_.clear();
  hashes_.clear();
  slotOf_.clear();
}

handler* handlerMap::find(const Tag& t) const {
  auto it = index_.find(t);
  return it == index_.end() ? nullptr : it->second;
}

handler& handlerMap::getOrCreate(const Tag& t) {
  if (handler* h = find(t)) return *h;
  auto h = std::make_unique<handler>();
  handler* p = h.get();
  entries_.emplace_back(t, std::move(h));
  index_.emplace(t, p);
  return *p;
}

void handlerMap::sweep() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); i++) {
    auto& [tag, h] = entries_[i];
    if (!h->active) {
      index_.erase(tag);
      continue;
    }
    h->active = false;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    kept++;
  }
  entries_.resize(kept);
}

}  // namespace internal

// ---- Router ----

Router::Router() = default;

input::Source Router::Source() {
  input::Source s;
  s.r_ = this;
  return s;
}

internal::handler& Router::stateFor(Tag tag) {
  if (!tag) base::Fatal("internal error: nil tag");
  internal::handler& h = handlers_.getOrCreate(tag);
  h.active = true;
  return h;
}

const internal::inputState& Router::state() const {
  static const internal::inputState zero;
  return changes_.empty() ? zero : changes_.front().state;
}

const internal::inputState& Router::lastState() const {
  static const internal::inputState zero;
  return changes_.empty() ? zero : changes_.back().state;
}

void Router::Queue(const input::Event& e) { queueOne(e); }

void Router::Queue(std::span<const input::Event> events) {
  for (const input::Event& e : events) queueOne(e);
}

void Router::queueOne(const input::Event& e) {
  if (const auto* se = std::get_if<SystemEvent>(&e)) {
    // Recorded as the wrapper, so that a re-queue keeps the system mark.
    internal::inputState st = lastState();
    std::vector<taggedEvent> events;
    for (const key::Filter& f : keyFilter_) {
      if (keyFilterMatches(f, st.key.focus, se->Event, true)) {
        events.push_back({se->Event, Tag()});
        break;
      }
    }
    changeState(e, std::move(st), std::move(events));
    return;
  }
  if (e.valueless_by_exception()) base::Fatal("unknown event type");
  internal::inputState st = lastState();
  std::vector<taggedEvent> events;
  auto toFocus = [&](input::Event ev) {
    if (st.key.focus) events.push_back({std::move(ev), st.key.focus});
  };
  std::visit(base::Overloaded{
                 [&](const key::Event& ke) {
                   for (const key::Filter& f : keyFilter_) {
                     if (keyFilterMatches(f, st.key.focus, ke, false)) {
                       events.push_back({ke, Tag()});
                       break;
                     }
                   }
                 },
                 [&](const key::FocusEvent& fe) { toFocus(fe); },
                 [&](const key::EditEvent& ee) { toFocus(ee); },
                 [&](const key::SelectionEvent& se) { toFocus(se); },
                 [&](key::CompositionEvent ce) {
                   if (ce.Start > ce.End) std::swap(ce.Start, ce.End);
                   toFocus(ce);
                 },
                 [&](key::SnippetEvent se) {
                   // A request that touches the snippet already reported is widened
                   // to cover it, so the editor answers with one snippet.
                   int64_t rs = std::min(se.Start, se.End), re = std::max(se.Start, se.End);
                   const key::Snippet& sn = st.key.content.Snippet;
                   int64_t ss = std::min(sn.Start, sn.End), send = std::max(sn.Start, sn.End);
                   if ((ss <= rs && rs < send) || (ss <= re && re < send)) {
                     se.Start = std::min(se.Start, sn.Start);
                     se.End = std::max(se.End, sn.End);
                   }
                   toFocus(se);
                 },
                 [&](const transfer::DataEvent& de) {
                   for (const Tag& t : st.clipboard.receivers) events.push_back({de, t});
                   st.clipboard.receivers.clear();
                 },
                 [&](const pointer::Event& pe) {
                   st.pointer = pointerQueue_.Push(handlers_, std::move(st.pointer), pe, events);
                 },
                 [&](const auto&) { base::Fatal("unknown event type"); },
             },
             e);
  changeState(e, std::move(st), std::move(events));
}

void Router::changeState(const std::optional<input::Event>& event, internal::inputState st,
                         std::vector<taggedEvent> events) {
  for (taggedEvent& te : events) {
    auto* de = std::get_if<transfer::DataEvent>(&te.event);
    if (!de) continue;
    // Opened at once so that the stream is closed at the next frame when
    // its receiver never takes it; opening after that frame yields none.
    auto cell = std::make_shared<transfer::Stream>(de->Open ? de->Open() : nullptr);
    transfers_.push_back(cell);
    de->Open = [cell]() { return std::exchange(*cell, nullptr); };
  }
  if (changes_.empty()) changes_.emplace_back();
  if (event && !events.empty()) {
    changes_.push_back({event, std::move(st), std::move(events)});
    return;
  }
  internal::stateChange& last = changes_.back();
  last.state = std::move(st);
  for (taggedEvent& te : events) last.events.push_back(std::move(te));
}

void Router::collapse(std::size_t j) {
  if (j == 0 || j >= changes_.size()) return;
  internal::stateChange& first = changes_.front();
  first.state = std::move(changes_[j].state);
  for (std::size_t i = 1; i <= j; i++) {
    for (taggedEvent& te : changes_[i].events) first.events.push_back(std::move(te));
  }
  changes_.erase(changes_.begin() + 1, changes_.begin() + std::ptrdiff_t(j) + 1);
}

// Runs for every handler on every frame: its steps below are inline, so that
// naming them costs no calls.
std::optional<input::Event> Router::Event(std::span<const Filter> filters) {
  groupFilters(filters, scratchFilters_, keyScratchFilter_);
  registerFilters();
  if (std::optional<input::Event> ev = resetEvent(filters)) return ev;
  if (std::optional<input::Event> ev = takeQueuedEvent()) return ev;
  markProcessed();
  return std::nullopt;
}

// Hands the pull's filters to their handlers, for this frame and the next.
inline void Router::registerFilters() {
  // Handler records are held by pointer and never move while they live, so
  // each tag of this pull is looked up once.
  for (internal::taggedFilter& tf : scratchFilters_) {
    tf.h = &stateFor(tf.tag);
    tf.h->filter.Merge(tf.filter);
    tf.h->nextFilter.Merge(tf.filter);
  }
  for (const key::Filter& f : keyScratchFilter_) {
    keyFilter_.add(f);
    keyNextFilter_.add(f);
  }
}

// The handler of tag t: looked up once a pull for the pull's own tags.
inline internal::handler& Router::pulledHandler(const Tag& t) {
  for (const internal::taggedFilter& tf : scratchFilters_) {
    if (tf.tag == t) return *tf.h;
  }
  return stateFor(t);
}

// The reset event a handler gets once in its life, before any queued event:
// a focus loss, or a pointer cancel when it takes those.
inline std::optional<input::Event> Router::resetEvent(std::span<const Filter> filters) {
  for (const Filter& f : filters) {
    if (const auto* ff = std::get_if<key::FocusFilter>(&f)) {
      if (!ff->Target) continue;
      internal::handler& h = pulledHandler(ff->Target);
      if (!h.key.reset) {
        h.key.reset = true;
        return key::FocusEvent{false};
      }
    } else if (const auto* pf = std::get_if<pointer::Filter>(&f)) {
      if (!pf->Target) continue;
      internal::handler& h = pulledHandler(pf->Target);
      if (!h.pointer.setup) {
        h.pointer.setup = true;
        pointer::Event cancel;
        cancel.Kind = pointer::Cancel;
        if (h.filter.pointer.Matches(cancel)) return cancel;
      }
    }
  }
  return std::nullopt;
}

// Removes and returns the first queued event the pull takes; while a command
// defers the rest, only the first state change's events are looked at.
inline std::optional<input::Event> Router::takeQueuedEvent() {
  std::size_t scan = deferring_ ? std::min<std::size_t>(1, changes_.size()) : changes_.size();
  for (std::size_t j = 0; j < scan; j++) {
    std::vector<taggedEvent>& events = changes_[j].events;
    const Tag& focus = changes_[j].state.key.focus;
    for (std::size_t k = 0; k < events.size(); k++) {
      if (pullTakes(scratchFilters_, keyScratchFilter_, focus, events[k])) return takeEvent(j, k);
    }
  }
  return std::nullopt;
}

// Removes event k of state change j from the queue, with the changes up to j
// folded into the first: the state the handler sees is the one after it.
input::Event Router::takeEvent(std::size_t j, std::size_t k) {
  std::vector<taggedEvent>& events = changes_[j].events;
  input::Event ev = std::move(events[k].event);
  events.erase(events.begin() + std::ptrdiff_t(k));
  collapse(j);
  return ev;
}

// A pull that found nothing: its filters have seen every queued event.
inline void Router::markProcessed() {
  for (const internal::taggedFilter& tf : scratchFilters_) tf.h->processedFilter.Merge(tf.filter);
}

void Router::Frame(const op::Ops& ops) {
  std::vector<input::Event> requeue = keepOneChange();
  closeUnopenedTransfers();
  deferring_ = false;
  advanceFilters();
  collect(ops);
  handlers_.sweep();
  runDeferredCommands();
  for (const input::Event& e : requeue) queueOne(e);
  updateHoverAndFocus();
  // What the frame queued and changed, as one state change.
  collapse(changes_.size() - 1);
}

// Keeps one state change: the last, or while a command defers the rest the
// first, handing back the events of the others to be queued again after the
// frame's commands ran.
std::vector<input::Event> Router::keepOneChange() {
  std::vector<input::Event> requeue;
  if (changes_.empty()) return requeue;
  internal::inputState kept;
  if (deferring_) {
    for (std::size_t i = 1; i < changes_.size(); i++) {
      if (changes_[i].event) requeue.push_back(*changes_[i].event);
    }
    kept = std::move(changes_.front().state);
  } else {
    kept = std::move(changes_.back().state);
  }
  changes_.resize(1);
  changes_[0].event.reset();
  changes_[0].events.clear();
  changes_[0].state = std::move(kept);
  return requeue;
}

// Data nobody opened is closed.
void Router::closeUnopenedTransfers() {
  for (auto& cell : transfers_) {
    if (*cell) (void)(*cell)->Close();
    *cell = nullptr;
  }
  transfers_.clear();
}

// Filters follow the frames: those pulled during the last layout become the
// current ones, the next set starts empty, and so do the per-frame marks.
void Router::advanceFilters() {
  handlers_.forEach([](const Tag&, internal::handler& h) {
    std::swap(h.filter, h.nextFilter);
    h.nextFilter.Reset();
    h.processedFilter.Reset();
    h.pointer.areaPlusOne = 0;
    h.key.visible = false;
    h.key.orderPlusOne = 0;
    h.key.hint = 0;
  });
  std::swap(keyFilter_, keyNextFilter_);
  keyNextFilter_.clear();
}

// The commands deferred during the last layout; the list keeps its storage.
void Router::runDeferredCommands() {
  std::vector<Command> commands;
  std::swap(commands, commands_);
  for (const Command& cmd : commands) {
    std::vector<taggedEvent> events;
    internal::inputState st = executeCommand(state(), cmd, events);
    changeState(std::nullopt, std::move(st), std::move(events));
  }
  commands.clear();
  if (commands_.empty()) std::swap(commands, commands_);  // keep the storage
}

// Hover and focus against the new list. The last state is moved out of its
// change and back rather than copied, so that its lists keep their storage
// and a steady frame does not allocate.
void Router::updateHoverAndFocus() {
  if (changes_.empty()) changes_.emplace_back();
  internal::inputState st = std::move(changes_.back().state);
  std::vector<taggedEvent> events;
  st.pointer = pointerQueue_.Frame(handlers_, std::move(st.pointer), events);
  st.key = keyQueue_.Frame(handlers_, std::move(st.key));
  changeState(std::nullopt, std::move(st), std::move(events));
}

void Router::collect(const op::Ops& ops) {
  transStack_.clear();
  collector_.Reset();
  keyQueue_.Reset();
  f32::Affine2D t;
  forEachInputOp(reader_, ops, [&](const InputOp& o) { collectOp(o, t); });
}

void Router::collectOp(const InputOp& o, f32::Affine2D& t) {
  switch (o.code) {
    case InputOp::kTransform:
      pushTransform(o, t);
      break;
    case InputOp::kPopTransform:
      popTransform(t);
      break;
    case InputOp::kSave:
      saveTransform(o.slot, t);
      break;
    case InputOp::kLoad:
      loadTransform(o.slot, t);
      break;
    case InputOp::kPass:
      collector_.pass();
      break;
    case InputOp::kPopPass:
      collector_.popPass();
      break;
    case InputOp::kClip:
      collector_.pushArea(o.ellipse, o.bounds);
      break;
    case InputOp::kPopClip:
      collector_.popArea();
      break;
    case InputOp::kInput:
      addHandler(o.tag, t);
      break;
    case InputOp::kKeyInputHint:
      stateFor(o.tag).key.hint = o.byte;
      break;
    case InputOp::kCursor:
    case InputOp::kSemanticLabel:
    case InputOp::kSemanticDesc:
    case InputOp::kSemanticClass:
    case InputOp::kSemanticSelected:
    case InputOp::kSemanticEnabled:
    case InputOp::kAction:
      if (internal::areaNode* a = currentAreaNode()) describeArea(*a, o);
      break;
  }
}

void Router::pushTransform(const InputOp& o, f32::Affine2D& t) {
  if (o.push) transStack_.push_back(t);
  t = t.Mul(o.transform);
  collector_.setTrans(t);
}

void Router::popTransform(f32::Affine2D& t) {
  if (transStack_.empty()) base::Fatal("unbalanced operation");
  t = transStack_.back();
  transStack_.pop_back();
  collector_.setTrans(t);
}

void Router::saveTransform(uint32_t slot, const f32::Affine2D& t) {
  // Slots are handed out from 0 up; a slot beyond any plausible count is
  // ignored rather than grown into.
  if (slot >= kMaxSaveSlots) return;
  if (savedTrans_.size() <= slot) savedTrans_.resize(std::size_t(slot) + 1);
  savedTrans_[slot] = t;
}

void Router::loadTransform(uint32_t slot, f32::Affine2D& t) {
  // A slot never saved loads the identity.
  t = slot < savedTrans_.size() ? savedTrans_[slot] : f32::Affine2D();
  collector_.resetState();
  collector_.setTrans(t);
}

// A handler joins the hit tree in the current area and the focus order.
void Router::addHandler(Tag tag, const f32::Affine2D& t) {
  internal::handler& h = stateFor(tag);
  collector_.inputOp(tag, h.pointer);
  keyQueue_.inputOp(tag, h, t, collector_.currentArea(), collector_.currentAreaBounds());
}

internal::areaNode* Router::currentAreaNode() {
  int a = collector_.currentArea();
  if (a < 0 || std::size_t(a) >= pointerQueue_.areas.size()) return nullptr;
  return &pointerQueue_.areas[std::size_t(a)];
}

}  // namespace toolkit::io::input
