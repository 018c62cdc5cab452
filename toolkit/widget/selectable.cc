/*
 * Read-only selectable text. Layout first runs Update, which handles pointer gestures and then
 * keys, and so changes the caret before the text is laid out; it then copies the public layout
 * fields into the text view, lays it out and adds the clip, text cursor, event tag and gesture
 * areas, painting the selection only while focused. focused_ follows focus events, and dragging_
 * stays set from a single press until release, so mouse drags move the selection's start while its
 * end stays put. Every public entry runs init first, binding the view to the member source.
 */
#include "toolkit/widget/selectable.h"

#include <cstdlib>

#include "toolkit/io/clipboard/clipboard.h"
#include "toolkit/io/event/op.h"
#include "toolkit/io/key/key.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/io/system/system.h"
#include "toolkit/io/transfer/transfer.h"
#include "toolkit/op/clip/clip.h"

namespace toolkit::widget {

namespace key = io::key;
namespace pointer = io::pointer;

// source_ is a member and the class cannot be copied, so the pointer the view keeps to it stays
// valid.
void Selectable::init() {
  if (initialized_) return;
  initialized_ = true;
  text_.SetSource(&source_);
}

void Selectable::SetText(std::string_view s) {
  init();
  // Setting the same text returns early, which keeps the caret and selection.
  if (s == lastValue_) return;
  lastValue_ = std::string(s);
  source_ = stringSource(lastValue_);
  // The source is rebound after source_ is reassigned, so the view reloads the new text.
  text_.SetSource(&source_);
}

std::string Selectable::Text() {
  init();
  return text_.Text();
}

// Selections are compared by their lower end and length, so (3, 1) becoming (1, 3) does not count
// as a change.
bool Selectable::Update(const layout::Context& gtx) {
  init();
  auto [s0, e0] = text_.Selection();
  const int lo0 = std::min(s0, e0), len0 = std::abs(e0 - s0);
  handlePointer(gtx);
  handleKeys(gtx);
  auto [s1, e1] = text_.Selection();
  return std::min(s1, e1) != lo0 || std::abs(e1 - s1) != len0;
}

void Selectable::handlePointer(const layout::Context& gtx) {
  while (auto e = clicker_.Update(gtx.Source)) {
    // Mouse selection starts on press, touch only on a completed click.
    const bool mousePress = e->Kind == gesture::KindPress && e->Source == pointer::Mouse;
    const bool touchClick = e->Kind == gesture::KindClick && e->Source != pointer::Mouse;
    if (!mousePress && !touchClick) continue;
    const int prevStart = text_.Selection().first;
    text_.MoveCoord(e->Position);
    if (gtx.Enabled()) gtx.Execute(key::FocusCmd{this});
    auto [start, end] = text_.Selection();
    if (e->Modifiers == key::ModShift) {
      // Extend from whichever end of the old selection is farther.
      if (std::abs(end - start) < std::abs(start - prevStart)) text_.SetCaret(start, prevStart);
    } else {
      text_.SetCaret(start, start);
    }
    dragging_ = true;
    if (e->NumClicks == 2) {
      text_.MoveWord(-1, selectionAction::clearSelection);
      text_.MoveWord(1, selectionAction::extendSelection);
      // A word or line selection clears dragging_ so a following drag does not shrink it.
      dragging_ = false;
    } else if (e->NumClicks >= 3) {
      text_.MoveLineStart(selectionAction::clearSelection);
      text_.MoveLineEnd(selectionAction::extendSelection);
      dragging_ = false;
    }
  }
  while (auto e = dragger_.Update(gtx.Metric, gtx.Source, gesture::Both)) {
    if (e->Source != pointer::Mouse) continue;
    if (e->Kind != pointer::Drag && e->Kind != pointer::Release) continue;
    if (dragging_) {
      // The end is kept as the anchor while the start follows the pointer.
      const int end = text_.Selection().second;
      text_.MoveCoord(e->Position.Round());
      text_.SetCaret(text_.Selection().first, end);
    }
    if (e->Kind == pointer::Release) dragging_ = false;
  }
}

void Selectable::handleKeys(const layout::Context& gtx) {
  const key::Modifiers cs = key::ModCtrl | key::ModShift;
  auto f = [this](std::string_view name, key::Modifiers req, key::Modifiers opt) {
    return key::Filter{.Focus = this, .Required = req, .Optional = opt, .Name = key::Name(name)};
  };
  // Arrows accept Ctrl and Shift as optional, paging and Home/End only Shift, and the letters need
  // exactly Ctrl.
  const io::input::Filter filters[] = {
      key::FocusFilter{this},
      f(key::NameLeftArrow, {}, cs),
      f(key::NameRightArrow, {}, cs),
      f(key::NameUpArrow, {}, cs),
      f(key::NameDownArrow, {}, cs),
      f(key::NamePageUp, {}, key::ModShift),
      f(key::NamePageDown, {}, key::ModShift),
      f(key::NameEnd, {}, key::ModShift),
      f(key::NameHome, {}, key::ModShift),
      f("C", key::ModCtrl, {}),
      f("X", key::ModCtrl, {}),
      f("A", key::ModCtrl, {}),
  };
  while (auto ev = gtx.Source.Event(std::span<const io::input::Filter>(filters))) {
    if (const auto* fe = std::get_if<key::FocusEvent>(&*ev)) {
      focused_ = fe->Focus;
      continue;
    }
    const auto* k = std::get_if<key::Event>(&*ev);
    // Releases, and every key while unfocused, are ignored.
    if (k == nullptr || k->State != key::Press || !focused_) continue;
    if (k->Modifiers == key::ModCtrl) {
      if (k->Name == "A") {
        text_.SetCaret(0, text_.Len());
      } else if (k->Name == "C" || k->Name == "X") {
        // Read-only: cut copies and removes nothing.
        std::string sel = text_.SelectedText();
        // An empty selection or a disabled context writes nothing to the clipboard.
        if (!sel.empty() && gtx.Enabled()) {
          gtx.Execute(io::clipboard::WriteCmd{"application/text",
                                              io::transfer::NewBytesStream(std::move(sel))});
        }
      }
      continue;
    }
    const bool shift = (k->Modifiers & key::ModShift) != key::Modifiers{};
    const bool ctrl = (k->Modifiers & key::ModCtrl) != key::Modifiers{};
    const selectionAction action =
        shift ? selectionAction::extendSelection : selectionAction::clearSelection;
    if (k->Name == key::NameUpArrow) {
      text_.MoveLines(-1, action);
    } else if (k->Name == key::NameDownArrow) {
      text_.MoveLines(1, action);
    } else if (k->Name == key::NamePageUp) {
      text_.MovePages(-1, action);
    } else if (k->Name == key::NamePageDown) {
      text_.MovePages(1, action);
    } else if (k->Name == key::NameHome) {
      text_.MoveLineStart(action);
    } else if (k->Name == key::NameEnd) {
      text_.MoveLineEnd(action);
    } else if (k->Name == key::NameLeftArrow || k->Name == key::NameRightArrow) {
      int dir = k->Name == key::NameLeftArrow ? -1 : 1;
      // In a right-to-left locale the arrows swap direction: Left moves the caret from 0 to 1.
      if (io::system::Progression(gtx.Locale.Direction)) dir = -dir;
      // Ctrl with Shift extends by words; Ctrl alone moves nothing.
      if (ctrl && shift) {
        text_.MoveWord(dir, selectionAction::extendSelection);
      } else if (!ctrl) {
        if (!shift) {
          // Without Shift the selection collapses to its start, then both ends move one step
          // together.
          const int start = text_.Selection().first;
          text_.SetCaret(start, start);
          text_.MoveCaret(dir, dir);
        } else {
          // With Shift only the start moves, so the end stays as the anchor.
          text_.MoveCaret(dir, 0);
        }
      }
    }
  }
}

layout::Dimensions Selectable::Layout(const layout::Context& gtx, text::Shaper& shaper,
                                      const font::Font& font, unit::Sp size,
                                      const op::CallOp& textMaterial,
                                      const op::CallOp& selectionMaterial) {
  init();
  (void)Update(gtx);
  text_.LineHeight = LineHeight;
  text_.LineHeightScale = LineHeightScale;
  text_.Alignment = Alignment;
  text_.MaxLines = MaxLines;
  text_.Truncator = Truncator;
  text_.WrapPolicy = WrapPolicy;
  text_.Layout(gtx, shaper, font, size);
  const image::Point viewSize = text_.ViewSize();
  op::Ops& o = *gtx.Ops;
  // The handlers and cursor cover exactly the view's area.
  op::clip::Stack c = op::clip::Rect(image::Point{}, viewSize).Push(o);
  pointer::Add(o, pointer::Cursor::Text);
  // This object's address tags the key and focus events that handleKeys reads.
  io::event::Op(o, this);
  clicker_.Add(o);
  dragger_.Add(o);
  if (focused_) text_.PaintSelection(gtx, selectionMaterial);
  text_.PaintText(gtx, textMaterial);
  c.Pop();
  const layout::Dimensions d = text_.Dimensions();
  // The baseline is measured from the view's top by subtracting the text's descent: a 20-pixel
  // view whose text is 20 tall with baseline 16 gives 16.
  return {viewSize, viewSize.Y - (d.Size.Y - d.Baseline)};
}

}  // namespace toolkit::widget
