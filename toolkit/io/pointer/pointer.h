// Mouse and touch input: pointer events, the filter that asks for them, the
// grab command, cursors and the pass-through region of the hit test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "toolkit/f32/f32.h"
#include "toolkit/io/event/bitset.h"
#include "toolkit/io/event/tag.h"
#include "toolkit/io/key/key.h"
#include "toolkit/op/op.h"

namespace toolkit::io::pointer {

using event::Tag;

// Identifies one pointer (one mouse, one finger).
using ID = uint16_t;

// The kind of a pointer event; a filter holds a set of kinds, an event has
// exactly one.
enum class Kind : uint64_t {};
constexpr bool EnableBitOps(Kind) { return true; }
inline constexpr Kind Cancel{1};
inline constexpr Kind Press{2};
inline constexpr Kind Release{4};
inline constexpr Kind Move{8};
inline constexpr Kind Drag{16};
inline constexpr Kind Enter{32};
inline constexpr Kind Leave{64};
inline constexpr Kind Scroll{128};

// "Cancel" for Cancel alone, otherwise the names of the set bits joined with
// "|"; a bit above Scroll stops the process.
std::string String(Kind k);

enum class Source : uint8_t {};
inline constexpr Source Mouse{0};
inline constexpr Source Touch{1};
std::string String(Source s);

// Whether other handlers receive the same event (Shared) or this handler is
// the only one receiving the pointer (Grabbed).
enum class Priority : uint8_t {};
inline constexpr Priority Shared{0};
inline constexpr Priority Grabbed{1};
std::string String(Priority p);

// The buttons held, a bit set.
enum class Buttons : uint8_t {};
constexpr bool EnableBitOps(Buttons) { return true; }
inline constexpr Buttons ButtonPrimary{1};
inline constexpr Buttons ButtonSecondary{2};
inline constexpr Buttons ButtonTertiary{4};
inline constexpr Buttons ButtonQuaternary{8};
inline constexpr Buttons ButtonQuinary{16};
std::string String(Buttons b);

TOOLKIT_IO_BIT_OPS;

struct Event {
  pointer::Kind Kind{};
  pointer::Source Source = Mouse;
  ID PointerID = 0;
  pointer::Priority Priority = Shared;
  // Since an origin chosen by the window.
  std::chrono::nanoseconds Time{0};
  pointer::Buttons Buttons{};
  // In window pixels when queued, in the receiving handler's area
  // coordinates when delivered.
  f32::Point Position{};
  // Scroll distance in pixels, for Scroll events.
  f32::Point Scroll{};
  key::Modifiers Modifiers{};
  friend bool operator==(const Event&, const Event&) = default;
};

// The scroll distance a handler can take along one axis.
struct ScrollRange {
  int64_t Min = 0;
  int64_t Max = 0;

  // The smaller Min and the larger Max of the two ranges.
  ScrollRange Union(const ScrollRange& r) const;
  friend bool operator==(const ScrollRange&, const ScrollRange&) = default;
};

// Asks for Target's pointer events of the given kinds; the ranges say how much
// scrolling Target can take.
struct Filter {
  Tag Target{};
  Kind Kinds{};
  ScrollRange ScrollX{};
  ScrollRange ScrollY{};
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Tag takes the pressed pointer ID for itself; the pointer's other handlers
// receive Cancel.
struct GrabCmd {
  pointer::Tag Tag{};
  pointer::ID ID = 0;
  friend bool operator==(const GrabCmd&, const GrabCmd&) = default;
};

// The pointer shape shown over an area.
enum class Cursor : uint8_t {
  Default,
  None,
  Text,
  VerticalText,
  Pointer,
  Crosshair,
  AllScroll,
  ColResize,
  RowResize,
  Grab,
  Grabbing,
  NotAllowed,
  Wait,
  Progress,
  NorthWestResize,
  NorthEastResize,
  SouthWestResize,
  SouthEastResize,
  NorthSouthResize,
  EastWestResize,
  WestResize,
  EastResize,
  NorthResize,
  SouthResize,
  NorthEastSouthWestResize,
  NorthWestSouthEastResize,
};
std::string String(Cursor c);

// Makes the current clip area show cursor c.
void Add(op::Ops& ops, Cursor c);

// The handle of a pushed pass-through region.
class PassStack {
 public:
  // Ends the region; it must be the innermost open one, pushed within the
  // same recording since the list's last reset ("unbalanced operation"
  // otherwise, also for a handle that was never pushed).
  void Pop();

 private:
  friend class PassOp;
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_{};
  uint32_t macroID_ = 0;
};

// Between Push and Pop, handlers do not hide the areas declared before them
// from the hit test.
class PassOp {
 public:
  PassStack Push(op::Ops& ops) const;
};

}  // namespace toolkit::io::pointer
