// Path commands: the 36-byte segment descriptions (nine little-endian u32
// words) inside path data. Word 0 is the tag; coordinates are float bits;
// unused words are zero. Plain values.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/f32/f32.h"

namespace toolkit::internal::scene {

using toolkit::f32::Point;

inline constexpr uint32_t kOpLine = 1;
inline constexpr uint32_t kOpQuad = 2;
inline constexpr uint32_t kOpCubic = 3;
inline constexpr uint32_t kOpGap = 11;  // invisible closing line; strokes skip it

inline constexpr int kCommandSize = 36;

struct Command {
  std::array<uint32_t, 9> W{};

  uint32_t Op() const { return W[0]; }
  friend bool operator==(const Command&, const Command&) = default;
};

Command Line(Point from, Point to);
Command Quad(Point from, Point ctrl, Point to);
Command Cubic(Point from, Point ctrl0, Point ctrl1, Point to);
Command Gap(Point from, Point to);

// The points of a command in table order; each stops the process with
// "invalid command" when the command has another tag.
std::array<Point, 2> DecodeLine(const Command& c);
std::array<Point, 3> DecodeQuad(const Command& c);
std::array<Point, 4> DecodeCubic(const Command& c);
std::array<Point, 2> DecodeGap(const Command& c);

}  // namespace toolkit::internal::scene
