// Window actions, the areas that perform them, and locale data.
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/io/event/bitset.h"
#include "toolkit/op/op.h"

namespace toolkit::io::system {

// Window actions, a bit set: performed by the window and marked on input
// areas.
enum class Action : uint64_t {};
constexpr bool EnableBitOps(Action) { return true; }
TOOLKIT_IO_BIT_OPS;
inline constexpr Action ActionMinimize{1};
inline constexpr Action ActionMaximize{2};
inline constexpr Action ActionUnmaximize{4};
inline constexpr Action ActionFullscreen{8};
inline constexpr Action ActionRaise{16};
inline constexpr Action ActionCenter{32};
inline constexpr Action ActionClose{64};
inline constexpr Action ActionMove{128};

// The names of the set bits joined with "|"; the full-screen, raise and centre
// bits have empty names (their separator is still written).
std::string String(Action a);

// Marks the current clip area as an area that performs Action (the toolbar's
// move area).
struct ActionInputOp {
  system::Action Action{};
  void Add(op::Ops& ops) const;
};

// Bit 1 set means right to left.
enum class TextDirection : uint8_t {};
inline constexpr TextDirection LTR{0};
inline constexpr TextDirection RTL{2};
constexpr bool Progression(TextDirection d) { return (uint8_t(d) & 2) != 0; }
// "RTL" for RTL, "LTR" for every other value.
std::string String(TextDirection d);

struct Locale {
  std::string Language{};
  TextDirection Direction = LTR;
};

}  // namespace toolkit::io::system
