/*
 * Builds and decodes fixed nine-word path commands. Each constructor writes its tag into word 0
 * and packs its points as float bits, two words per point from word 1. Each decoder checks the tag
 * first, then reads the points back from the same offsets.
 */
#include "toolkit/internal/scene/scene.h"

#include <bit>

#include "base/error.h"

namespace toolkit::internal::scene {

namespace {

// Copies the bits unchanged into words word and word+1, so Get returns exactly the same floats.
void Put(Command& c, int word, Point p) {
  c.W[word] = std::bit_cast<uint32_t>(p.X);
  c.W[word + 1] = std::bit_cast<uint32_t>(p.Y);
}

Point Get(const Command& c, int word) {
  return {std::bit_cast<float>(c.W[word]), std::bit_cast<float>(c.W[word + 1])};
}

// Every decoder calls this first, so no command is read with another tag's layout.
void Expect(const Command& c, uint32_t tag) {
  if (c.Op() != tag) base::Fatal("invalid command");
}

}  // namespace

Command Line(Point from, Point to) {
  Command c;
  c.W[0] = kOpLine;
  Put(c, 1, from);
  Put(c, 3, to);
  return c;
}

Command Quad(Point from, Point ctrl, Point to) {
  Command c;
  c.W[0] = kOpQuad;
  Put(c, 1, from);
  Put(c, 3, ctrl);
  Put(c, 5, to);
  return c;
}

// Fills all nine words: the tag, then four points at words 1, 3, 5 and 7.
Command Cubic(Point from, Point ctrl0, Point ctrl1, Point to) {
  Command c;
  c.W[0] = kOpCubic;
  Put(c, 1, from);
  Put(c, 3, ctrl0);
  Put(c, 5, ctrl1);
  Put(c, 7, to);
  return c;
}

Command Gap(Point from, Point to) {
  Command c;
  c.W[0] = kOpGap;
  Put(c, 1, from);
  Put(c, 3, to);
  return c;
}

std::array<Point, 2> DecodeLine(const Command& c) {
  Expect(c, kOpLine);
  return {Get(c, 1), Get(c, 3)};
}

std::array<Point, 3> DecodeQuad(const Command& c) {
  Expect(c, kOpQuad);
  return {Get(c, 1), Get(c, 3), Get(c, 5)};
}

std::array<Point, 4> DecodeCubic(const Command& c) {
  Expect(c, kOpCubic);
  return {Get(c, 1), Get(c, 3), Get(c, 5), Get(c, 7)};
}

std::array<Point, 2> DecodeGap(const Command& c) {
  Expect(c, kOpGap);
  return {Get(c, 1), Get(c, 3)};
}

}  // namespace toolkit::internal::scene
