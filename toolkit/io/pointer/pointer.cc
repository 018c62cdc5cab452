/*
 * Turns pointer kinds, sources, priorities, button sets and cursors into names, and writes cursor
 * and pass-through ops into an op list. Each op is an opcode byte followed by its operands, in
 * space reserved by iops::Write. PassOp::Push opens a pass-stack entry and returns a PassStack
 * that keeps the list and the ids Push got. That handle's Pop closes the entry and writes the
 * matching pop opcode.
 */
#include "toolkit/io/pointer/pointer.h"

#include <algorithm>

#include "base/error.h"

namespace toolkit::io::pointer {

std::string String(Kind k) {
  // Cancel alone returns early; Cancel with other bits goes through the loop, so Cancel|Press (3)
  // gives "Cancel|Press".
  if (k == Cancel) return "Cancel";
  static constexpr const char* kNames[] = {"Cancel", "Press", "Release", "Move",
                                           "Drag",   "Enter", "Leave",   "Scroll"};
  // Only the low eight bits have names; any higher bit aborts instead of being dropped.
  if ((uint64_t(k) & ~uint64_t(0xff)) != 0) base::Fatal("unknown Type");
  std::string s;
  // Each set bit i appends kNames[i] after a "|" separator; an empty set gives "".
  for (int i = 0; i < 8; i++) {
    if ((uint64_t(k) & (uint64_t(1) << i)) == 0) continue;
    if (!s.empty()) s += "|";
    s += kNames[i];
  }
  return s;
}

std::string String(Source s) {
  if (s == Mouse) return "Mouse";
  if (s == Touch) return "Touch";
  base::Fatal("unknown source");
}

std::string String(Priority p) {
  if (p == Shared) return "Shared";
  if (p == Grabbed) return "Grabbed";
  base::Fatal("unknown priority");
}

std::string String(Buttons b) {
  static constexpr const char* kNames[] = {"ButtonPrimary", "ButtonSecondary", "ButtonTertiary",
                                           "ButtonQuaternary", "ButtonQuinary"};
  std::string s;
  for (int i = 0; i < 5; i++) {
    // Bits above the fifth are skipped silently, unlike Kind, which aborts on unnamed bits.
    if ((uint8_t(b) & (1u << i)) == 0) continue;
    if (!s.empty()) s += "|";
    s += kNames[i];
  }
  return s;
}

std::string String(Cursor c) {
  // clang-format off
  static constexpr const char* kNames[] = {
      "Default",          "None",
      "Text",             "VerticalText",
      "Pointer",          "Crosshair",
      "AllScroll",        "ColResize",
      "RowResize",        "Grab",
      "Grabbing",         "NotAllowed",
      "Wait",             "Progress",
      "NorthWestResize",  "NorthEastResize",
      "SouthWestResize",  "SouthEastResize",
      "NorthSouthResize", "EastWestResize",
      "WestResize",       "EastResize",
      "NorthResize",      "SouthResize",
      "NorthEastSouthWestResize", "NorthWestSouthEastResize",
  };
  // clang-format on
  auto i = std::size_t(c);
  // The table's order must match the enum's, since the value indexes it; a value past the table
  // aborts.
  if (i >= std::size(kNames)) base::Fatal("unknown Type");
  return kNames[i];
}

ScrollRange ScrollRange::Union(const ScrollRange& r) const {
  return ScrollRange{std::min(Min, r.Min), std::max(Max, r.Max)};
}

}  // namespace toolkit::io::pointer

namespace toolkit::io::pointer {

namespace iops = ::toolkit::internal::ops;

void Add(op::Ops& ops, Cursor c) {
  // Two bytes: the opcode, then the cursor's value.
  auto b = iops::Write(ops.Internal, 2);
  b[0] = iops::OpCursor;
  b[1] = uint8_t(c);
}

PassStack PassOp::Push(op::Ops& ops) const {
  // PushOp yields the stack id and macro id that Pop hands back to PopOp to match this entry.
  auto [id, macroID] = iops::PushOp(ops.Internal, iops::PassStack);
  auto b = iops::Write(ops.Internal, 1);
  b[0] = iops::OpPass;
  PassStack s;
  s.ops_ = &ops.Internal;
  s.id_ = id;
  s.macroID_ = macroID;
  return s;
}

void PassStack::Pop() {
  // A default-constructed handle has a null ops_, so popping it aborts.
  if (ops_ == nullptr) base::Fatal("unbalanced operation");
  iops::PopOp(*ops_, iops::PassStack, id_, macroID_);
  auto b = iops::Write(*ops_, 1);
  b[0] = iops::OpPopPass;
}

}  // namespace toolkit::io::pointer
