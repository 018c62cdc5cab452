// Text forms of the input enumerations and the bytes of the input op writers.
#include <gtest/gtest.h>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/io/event/op.h"
#include "toolkit/io/input/input.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/io/semantic/semantic.h"
#include "toolkit/io/system/system.h"
#include "toolkit/op/op.h"

namespace toolkit::io::input {
namespace {

namespace iops = ::toolkit::internal::ops;

// Each case pairs a String result with its expected text; bit sets join the names of their set
// bits with "|", and an empty set gives an empty string, as Kind(3) giving "Cancel|Press" and
// Kind(0) giving "" show.
TEST(Strings, BitSets) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {String(pointer::Kind(1)), "Cancel"},
      {String(pointer::Kind(3)), "Cancel|Press"},
      {String(pointer::Kind(0)), ""},
      {String(pointer::Move | pointer::Scroll), "Move|Scroll"},
      {String(pointer::Buttons(3)), "ButtonPrimary|ButtonSecondary"},
      {String(pointer::Buttons(0)), ""},
      {String(system::Action(129)), "ActionMinimize|ActionMove"},
      {String(system::Action(9)), "ActionMinimize|"},
      {String(system::Action(8)), ""},
      {String(system::Action(64)), "ActionClose"},
      {String(system::TextDirection(1)), "LTR"},
      {String(system::TextDirection(2)), "RTL"},
      {String(input::SemanticGestures(3)), "Click"},
      {String(input::SemanticGestures(2)), ""},
      {String(pointer::Cursor::Default), "Default"},
      {String(pointer::Cursor::NorthWestSouthEastResize), "NorthWestSouthEastResize"},
      {String(pointer::Grabbed), "Grabbed"},
      {String(pointer::Touch), "Touch"},
      {String(semantic::ClassOp::Switch), "Switch"},
      {String(input::TextInputState::Open), "Open"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported, not only the first.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A value outside its type's named set makes String stop the process; each death test matches the
// fatal message of that type's String.
TEST(Strings, ValuesOutsideTheirSetStop) {
  EXPECT_DEATH(String(pointer::Kind(256)), "unknown Type");
  EXPECT_DEATH(String(pointer::Cursor(26)), "unknown Type");
  EXPECT_DEATH(String(pointer::Source(2)), "unknown source");
  EXPECT_DEATH(String(pointer::Priority(2)), "unknown priority");
  EXPECT_DEATH(String(semantic::ClassOp(6)), "invalid ClassOp");
  EXPECT_DEATH(String(input::TextInputState(3)), "unexpected value");
}

// Writes one op of each kind into a single Ops, then checks the whole byte stream and the
// references in the order they were written.
TEST(Writers, Bytes) {
  op::Ops o;
  int tagged = 0;
  system::ActionInputOp{system::ActionMove}.Add(o);
  pointer::Add(o, pointer::Cursor::Pointer);
  semantic::Add(o, semantic::ClassOp::Button);
  semantic::EnabledOp{false}.Add(o);
  // A push followed directly by its own pop is balanced, so it must not stop the process.
  pointer::PassStack ps = pointer::PassOp{}.Push(o);
  ps.Pop();
  event::Op(o, &tagged);
  semantic::LabelOp{"Start"}.Add(o);
  EXPECT_EQ(o.Internal.data,
            (std::vector<uint8_t>{228, 128, 220, 4, 225, 1, 227, 0, 211, 212, 213, 223}));
  // Exactly two refs are expected, the event tag first and the label text second, so none of the
  // other ops here add a ref.
  ASSERT_EQ(o.Internal.refs.size(), 2u);
  // ASSERT_NE ends the test before the dereference if Get yields null.
  const event::Tag* t = o.Internal.refs[0].Get<event::Tag>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, event::Tag(&tagged));
  // The label ref holds a pointer to the string, so the check dereferences it twice.
  const std::string* const* label = o.Internal.refs[1].Get<const std::string*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(**label, "Start");
}

// Each block breaks one rule of the pass stack and must stop the process with the given message.
TEST(Writers, PassPopFollowsTheStackRules) {
  // The push happens inside a macro recording and the pop after the recording stopped, which
  // crosses the macro boundary.
  EXPECT_DEATH(
      {
        op::Ops o;
        op::MacroOp m = op::Record(o);
        pointer::PassStack ps = pointer::PassOp{}.Push(o);
        m.Stop();
        ps.Pop();
      },
      "stack push and pop must not cross macro boundary");
  // Popping the outer entry while the inner one is still pushed is out of order.
  EXPECT_DEATH(
      {
        op::Ops o;
        pointer::PassStack outer = pointer::PassOp{}.Push(o);
        pointer::PassStack inner = pointer::PassOp{}.Push(o);
        (void)inner;
        outer.Pop();
      },
      "unbalanced operation");
  // A default-constructed stack was never pushed, so popping it is unbalanced.
  EXPECT_DEATH(pointer::PassStack().Pop(), "unbalanced operation");
  // After Reset and a fresh push, the old stack's pop no longer matches the top entry.
  EXPECT_DEATH(
      {
        op::Ops o;
        pointer::PassStack old = pointer::PassOp{}.Push(o);
        o.Reset();
        (void)pointer::PassOp{}.Push(o);
        old.Pop();
      },
      "unbalanced operation");
}

}  // namespace
}  // namespace toolkit::io::input
