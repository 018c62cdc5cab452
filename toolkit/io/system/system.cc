/*
 * Names window action sets and text directions, and writes the op that marks an area as performing
 * an action.
 */
#include "toolkit/io/system/system.h"

namespace toolkit::io::system {

std::string String(Action a) {
  std::string s;
  bool first = true;
  // Each set bit appends its name after a "|"; a bit with no name adds only the separator, so
  // Minimize|Fullscreen (9) gives "ActionMinimize|".
  for (int i = 0; i < 64; i++) {
    uint64_t bit = uint64_t(1) << i;
    if ((uint64_t(a) & bit) == 0) continue;
    if (!first) s += "|";
    first = false;
    switch (bit) {
      case 1:
        s += "ActionMinimize";
        break;
      case 2:
        s += "ActionMaximize";
        break;
      case 4:
        s += "ActionUnmaximize";
        break;
      case 64:
        s += "ActionClose";
        break;
      case 128:
        s += "ActionMove";
        break;
      default:
        break;  // these bits have no name
    }
  }
  return s;
}

// Any value other than RTL, 1 included, prints as "LTR".
std::string String(TextDirection d) { return d == RTL ? "RTL" : "LTR"; }

}  // namespace toolkit::io::system

namespace toolkit::io::system {

void ActionInputOp::Add(op::Ops& ops) const {
  auto b = ::toolkit::internal::ops::Write(ops.Internal, 2);
  b[0] = ::toolkit::internal::ops::OpActionInput;
  // Only the low byte of Action is written; the highest named bit, ActionMove (128), still fits.
  b[1] = uint8_t(uint64_t(Action));
}

}  // namespace toolkit::io::system
