/*
 * Checks the op writers in four ways. Golden bytes cover transforms, pops, macro headers and
 * calls. A CallOp is shown to refer to the list it was recorded on. Nested pushes and recordings
 * are shown to unwind to id 0. Each misuse that the stack and macro checks reject is run as a
 * death test expecting exit code 2 and its message.
 */
#include "toolkit/op/op.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace toolkit::op {
namespace {

namespace ops = internal::ops;

// Builds expected bytes with the same writer the ops use, so the tests never fix a byte order
// themselves.
std::vector<uint8_t> F32(float f) {
  uint8_t b[4];
  ops::WriteF32(b, f);
  return {b, b + 4};
}

std::vector<uint8_t> U32(uint32_t v) {
  uint8_t b[4];
  ops::WriteU32(b, v);
  return {b, b + 4};
}

// Joins the parts in order, to build an expected encoding from opcodes and encoded numbers.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Writers, GoldenBytes) {
  struct Case {
    const char* name;
    std::function<void(Ops&)> write;
    std::vector<uint8_t> want;
  };
  // clang-format off
  const Case cases[] = {
      {"offset push and its pop",
       [](Ops& o) { Offset({3, -2}).Push(o).Pop(); },
       Cat({{203, 1}, F32(1), F32(0), F32(3), F32(0), F32(1), F32(-2), {204}})},
      {"plain transform",
       [](Ops& o) { Affine(f32::NewAffine2D(2, 0.5f, 0, 0, -1, 7)).Add(o); },
       Cat({{203, 0}, F32(2), F32(0.5f), F32(0), F32(0), F32(-1), F32(7)})},
      {"macro header filled by Stop, then its call",
       [](Ops& o) {
         // The header is 9 bytes (1 + 4 + 4) and the transform 26, so the list ends at 35. Stop
         // fills 35 into the header, and the call covers 9 to 35.
         MacroOp m = Record(o);
         Offset({1, 1}).Add(o);
         m.Stop().Add(o);
       },
       Cat({{200}, U32(35), U32(0), {203, 0}, F32(1), F32(0), F32(1), F32(0), F32(1), F32(1), {201},
            U32(9), U32(0), U32(35), U32(0)})},
      {"open recording keeps a zero end", [](Ops& o) { Record(o); }, Cat({{200}, U32(0), U32(0)})},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops o;
    c.write(o);
    // Compares the whole byte list, so any extra or missing byte fails the case.
    EXPECT_EQ(o.Internal.data, c.want);
  }
}

TEST(Writers, CallReferencesItsList) {
  Ops a, b;
  MacroOp m = Record(a);
  CallOp c = m.Stop();
  c.Add(b);
  // The call adds exactly one reference to b: a pointer to the recorded list, a.
  ASSERT_EQ(b.Internal.refs.size(), 1u);
  EXPECT_EQ(*b.Internal.refs[0].Get<const ops::Ops*>(), &a.Internal);
  EXPECT_EQ(c.Store(), &a.Internal);
  EXPECT_EQ(c.Start(), (ops::PC{9, 0}));
  EXPECT_EQ(c.End(), (ops::PC{9, 0}));
}

TEST(Writers, NestedPushesBalance) {
  Ops o;
  MacroOp outer = Record(o);
  TransformStack t1 = Offset({1, 0}).Push(o);
  TransformStack t2 = Offset({0, 1}).Push(o);
  MacroOp inner = Record(o);
  Offset({5, 5}).Push(o).Pop();
  inner.Stop();
  t2.Pop();
  t1.Pop();
  outer.Stop();
  // Once every push is popped and every recording stopped, each stack's current id is back at 0.
  EXPECT_EQ(o.Internal.stacks[ops::TransStack].currentID, 0u);
  EXPECT_EQ(o.Internal.macroStack.currentID, 0u);
}

TEST(WritersDeathTest, StopMessages) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"pushed inside a recording, popped after Stop",
       [] {
         Ops o;
         MacroOp m = Record(o);
         TransformStack t = Offset({1, 1}).Push(o);
         // Stop closes the recording while t is still pushed inside it, so the later Pop crosses
         // the boundary.
         m.Stop();
         t.Pop();
       },
       "stack push and pop must not cross macro boundary"},
      {"pushed before Record, popped inside",
       [] {
         Ops o;
         TransformStack t = Offset({1, 1}).Push(o);
         // Record opens a macro even though it is never stopped, so the pop falls inside it.
         Record(o);
         t.Pop();
       },
       "stack push and pop must not cross macro boundary"},
      {"two pushes popped in push order",
       [] {
         Ops o;
         TransformStack a = Offset({1, 1}).Push(o);
         // The second push is still open, so popping the first one out of order fails.
         Offset({2, 2}).Push(o);
         a.Pop();
       },
       "unbalanced operation"},
      {"outer Stop while inner open",
       [] {
         Ops o;
         MacroOp outer = Record(o);
         Record(o);
         outer.Stop();
       },
       "unbalanced operation"},
      {"Stop twice",
       [] {
         Ops o;
         MacroOp m = Record(o);
         m.Stop();
         m.Stop();
       },
       "unbalanced operation"},
      {"pop of a zero handle", [] { TransformStack().Pop(); }, "unbalanced operation"},
      // Ids restart at a reset: the old handles name the new pushes' ids.
      {"recording kept across a reset",
       [] {
         Ops o;
         Offset({1, 1}).Add(o);
         MacroOp m = Record(o);  // its header lies past the end of the new list
         o.Reset();
         // After the reset, this new Record starts from fresh ids; m.Stop still ends in unbalanced
         // operation.
         Record(o);
         m.Stop();
       },
       "unbalanced operation"},
      {"transform kept across a reset",
       [] {
         Ops o;
         TransformStack t = Offset({1, 1}).Push(o);
         o.Reset();
         // The new push follows the reset, yet popping t still fails.
         Offset({1, 1}).Push(o);
         t.Pop();
       },
       "unbalanced operation"},
      {"transform pushed in a recording kept across a reset",
       [] {
         Ops o;
         Record(o);
         TransformStack t = Offset({1, 1}).Push(o);
         o.Reset();
         // Nothing has been pushed since the reset, so popping t fails.
         t.Pop();
       },
       "unbalanced operation"},
      {"transform while a path is recorded",
       [] {
         Ops o;
         // BeginMulti leaves the list recording a multi op, and any single op written then fails.
         ops::BeginMulti(o.Internal);
         Offset({1, 1}).Add(o);
       },
       "cannot mix multi ops with single ones"},
      {"Record while a path is recorded",
       [] {
         Ops o;
         ops::BeginMulti(o.Internal);
         Record(o);
       },
       "cannot mix multi ops with single ones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EXIT runs each case in a child process. The child must exit with code 2 and print
    // text matching the message.
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(2), c.message);
  }
}

}  // namespace
}  // namespace toolkit::op
