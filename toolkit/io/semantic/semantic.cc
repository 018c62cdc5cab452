/*
 * Names accessibility classes and writes class, label and enabled ops into an op list, each
 * beginning with its opcode byte.
 */
#include "toolkit/io/semantic/semantic.h"

#include "base/error.h"

namespace toolkit::io::semantic {

std::string String(ClassOp c) {
  // Every enumerator returns here; a value cast from another integer falls through to the abort.
  switch (c) {
    case ClassOp::Unknown:
      return "Unknown";
    case ClassOp::Button:
      return "Button";
    case ClassOp::CheckBox:
      return "CheckBox";
    case ClassOp::Editor:
      return "Editor";
    case ClassOp::RadioButton:
      return "RadioButton";
    case ClassOp::Switch:
      return "Switch";
  }
  base::Fatal("invalid ClassOp");
}

}  // namespace toolkit::io::semantic

namespace toolkit::io::semantic {

namespace iops = ::toolkit::internal::ops;

void Add(op::Ops& ops, ClassOp c) {
  // The class goes into a single operand byte after the opcode.
  auto b = iops::Write(ops.Internal, 2);
  b[0] = iops::OpSemanticClass;
  b[1] = uint8_t(c);
}

void LabelOp::Add(op::Ops& ops) const {
  // Reserves one byte for the opcode and records Label with it.
  auto b = iops::Write1String(ops.Internal, 1, Label);
  b[0] = iops::OpSemanticLabel;
}

void EnabledOp::Add(op::Ops& ops) const {
  auto b = iops::Write(ops.Internal, 2);
  b[0] = iops::OpSemanticEnabled;
  // The flag is stored as one byte, 1 or 0.
  b[1] = Enabled ? 1 : 0;
}

}  // namespace toolkit::io::semantic
