// The vocabulary the window, the router and the handlers share: the closed
// sets of events, filters and commands, the system key event, and the state
// the router reports to the window.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "toolkit/f32/f32.h"
#include "toolkit/io/clipboard/clipboard.h"
#include "toolkit/io/event/bitset.h"
#include "toolkit/io/key/key.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/io/transfer/transfer.h"
#include "toolkit/op/op.h"

namespace toolkit::io::input {

// A key event that the window may handle itself (Tab and Shift+Tab move
// keyboard focus): the router lets only key filters that name the key take it.
struct SystemEvent {
  key::Event Event{};
  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

// Everything delivered to a handler or queued into the router.
using Event =
    std::variant<key::Event, key::FocusEvent, key::EditEvent, key::SelectionEvent,
                 key::SnippetEvent, key::CompositionEvent, pointer::Event, transfer::InitiateEvent,
                 transfer::RequestEvent, transfer::DataEvent, transfer::CancelEvent, SystemEvent>;

// What a handler passes to the input source to select events.
using Filter = std::variant<key::Filter, key::FocusFilter, pointer::Filter, transfer::SourceFilter,
                            transfer::TargetFilter>;

// A request a handler sends to the router.
using Command = std::variant<key::FocusCmd, key::SelectionCmd, key::SnippetCmd,
                             key::SoftKeyboardCmd, pointer::GrabCmd, clipboard::ReadCmd,
                             clipboard::WriteCmd, transfer::OfferCmd, op::InvalidateCmd>;

// The window's on-screen keyboard request.
enum class TextInputState : uint8_t {
  Keep,
  Close,
  Open,
};
// Any value outside the set stops the process.
std::string String(TextInputState s);

// The selection of the focused editor, with the transform from its area to
// the window.
struct EditorSelection : key::Range, key::Caret {
  f32::Affine2D Transform{};
  friend bool operator==(const EditorSelection&, const EditorSelection&) = default;
};

// What the focused text handler reported, for input methods.
struct EditorState {
  EditorSelection Selection{};
  key::Snippet Snippet{};
  friend bool operator==(const EditorState&, const EditorState&) = default;
};

// Gestures an area responds to, a bit set.
enum class SemanticGestures : int64_t {};
constexpr bool EnableBitOps(SemanticGestures) { return true; }
TOOLKIT_IO_BIT_OPS;
inline constexpr SemanticGestures ClickGesture{1};
inline constexpr SemanticGestures ScrollGesture{2};
// "Click" for bit 1, joined with ","; the scroll bit has no name.
std::string String(SemanticGestures g);

}  // namespace toolkit::io::input
