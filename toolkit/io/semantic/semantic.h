// The accessibility description of areas. The router records it; nothing in
// the program reads it yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/op/op.h"

namespace toolkit::io::semantic {

enum class ClassOp : int64_t {
  Unknown,
  Button,
  CheckBox,
  Editor,
  RadioButton,
  Switch,
};
// Any value outside the set stops the process.
std::string String(ClassOp c);
void Add(op::Ops& ops, ClassOp c);

// The current area's label.
struct LabelOp {
  // Copied into the list by Add.
  std::string_view Label{};
  void Add(op::Ops& ops) const;
};

// Whether the current area's control is enabled.
struct EnabledOp {
  bool Enabled = true;
  void Add(op::Ops& ops) const;
};

}  // namespace toolkit::io::semantic
