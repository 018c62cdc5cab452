// Keyboard, keyboard focus and text input: key names, modifiers, the key and
// focus events, the filters that ask for them and the commands that change
// focus or report an editor's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/f32/f32.h"
#include "toolkit/io/event/bitset.h"
#include "toolkit/io/event/tag.h"

namespace toolkit::io::key {

using event::Tag;

// The name of a key. Letters travel as their upper-case character, other
// printable keys as the character itself, named keys as the texts below.
// Filters match names by exact byte equality.
using Name = std::string;

inline constexpr const char* NameLeftArrow = "←";
inline constexpr const char* NameRightArrow = "→";
inline constexpr const char* NameUpArrow = "↑";
inline constexpr const char* NameDownArrow = "↓";
inline constexpr const char* NameReturn = "⏎";
inline constexpr const char* NameEnter = "⌤";
inline constexpr const char* NameEscape = "⎋";
inline constexpr const char* NameHome = "⇱";
inline constexpr const char* NameEnd = "⇲";
inline constexpr const char* NameDeleteBackward = "⌫";
inline constexpr const char* NameDeleteForward = "⌦";
inline constexpr const char* NamePageUp = "⇞";
inline constexpr const char* NamePageDown = "⇟";
inline constexpr const char* NameTab = "Tab";
inline constexpr const char* NameSpace = "Space";
inline constexpr const char* NameCtrl = "Ctrl";
inline constexpr const char* NameShift = "Shift";
inline constexpr const char* NameAlt = "Alt";
inline constexpr const char* NameSuper = "Super";
inline constexpr const char* NameF1 = "F1";
inline constexpr const char* NameF2 = "F2";
inline constexpr const char* NameF3 = "F3";
inline constexpr const char* NameF4 = "F4";
inline constexpr const char* NameF5 = "F5";
inline constexpr const char* NameF6 = "F6";
inline constexpr const char* NameF7 = "F7";
inline constexpr const char* NameF8 = "F8";
inline constexpr const char* NameF9 = "F9";
inline constexpr const char* NameF10 = "F10";
inline constexpr const char* NameF11 = "F11";
inline constexpr const char* NameF12 = "F12";

// The modifier keys held, a bit set.
enum class Modifiers : uint32_t {};
constexpr bool EnableBitOps(Modifiers) { return true; }
TOOLKIT_IO_BIT_OPS;
inline constexpr Modifiers ModCtrl{1};
inline constexpr Modifiers ModCommand{2};
inline constexpr Modifiers ModShift{4};
inline constexpr Modifiers ModAlt{8};
inline constexpr Modifiers ModSuper{16};

// The names of the set bits, lowest first, joined with "-" ("Ctrl-Shift").
std::string String(Modifiers m);

// Whether a key went down or up.
enum class State : uint8_t {};
inline constexpr State Press{0};
inline constexpr State Release{1};

// "Press" or "Release"; any other value stops the process.
std::string String(State s);

// A key press or release.
struct Event {
  key::Name Name{};
  // The modifiers held while the key changed state.
  key::Modifiers Modifiers{};
  key::State State = Press;
  friend bool operator==(const Event&, const Event&) = default;
};

// Asks for key events. The exact matching rule is the router's.
struct Filter {
  // When set, the filter applies only while this tag holds keyboard focus.
  Tag Focus{};
  // Modifiers that must all be held.
  Modifiers Required{};
  // Modifiers that may be held in addition to Required.
  Modifiers Optional{};
  // The key; empty means any key (but never a key the window may handle
  // itself, such as Tab).
  key::Name Name{};
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Declares Target focusable and asks for its focus and text-input events
// (FocusEvent, EditEvent, SelectionEvent, SnippetEvent, CompositionEvent).
struct FocusFilter {
  Tag Target{};
  friend bool operator==(const FocusFilter&, const FocusFilter&) = default;
};

// The handler gained (true) or lost (false) keyboard focus.
struct FocusEvent {
  bool Focus = false;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// Gives keyboard focus to Tag, or takes it from everyone when Tag is nil.
struct FocusCmd {
  key::Tag Tag{};
  friend bool operator==(const FocusCmd&, const FocusCmd&) = default;
};

// A range of rune positions, End exclusive; Start may lie after End.
struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// A caret at its baseline position.
struct Caret {
  f32::Point Pos{};
  float Ascent = 0;
  float Descent = 0;
  friend bool operator==(const Caret&, const Caret&) = default;
};

// A piece of the focused editor's text (Text) and the range it covers
// (Start, End, inherited).
struct Snippet : Range {
  std::string Text{};
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

// Replace the runes in Range by Text (typed text, input-method commits).
struct EditEvent {
  key::Range Range{};
  std::string Text{};
  friend bool operator==(const EditEvent&, const EditEvent&) = default;
};

// The input method sets the selection.
struct SelectionEvent {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const SelectionEvent&, const SelectionEvent&) = default;
};

// The input method asks for the text of this range.
struct SnippetEvent {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const SnippetEvent&, const SnippetEvent&) = default;
};

// The input method's composition range.
struct CompositionEvent {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const CompositionEvent&, const CompositionEvent&) = default;
};

// The focused editor reports its selection (Start, End) and caret (Pos,
// Ascent, Descent); ignored unless Tag holds focus.
struct SelectionCmd : Range, Caret {
  key::Tag Tag{};
  friend bool operator==(const SelectionCmd&, const SelectionCmd&) = default;
};

// The focused editor supplies a snippet; ignored unless Tag holds focus.
struct SnippetCmd : Snippet {
  key::Tag Tag{};
  friend bool operator==(const SnippetCmd&, const SnippetCmd&) = default;
};

// Asks the window to open or close an on-screen keyboard.
struct SoftKeyboardCmd {
  bool Show = false;
  friend bool operator==(const SoftKeyboardCmd&, const SoftKeyboardCmd&) = default;
};

// A handler's hint about the kind of text it accepts, passed to the window
// unchanged.
using InputHint = uint8_t;

}  // namespace toolkit::io::key
