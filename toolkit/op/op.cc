/*
 * Writes the public operations into an internal ops list. Record pushes a macro id and writes a
 * header. Stop checks that id, fills the header and returns a CallOp over the bytes that follow
 * it. TransformOp writes an OpTransform with a push flag and six floats, and Push and Pop bracket
 * it with the transform stack's balance checks.
 */
#include "toolkit/op/op.h"

#include "base/error.h"

namespace toolkit::op {

namespace ops = internal::ops;

void CallOp::Add(Ops& o) const {
  // A default CallOp has no list, so it writes nothing.
  if (ops_ == nullptr) return;
  ops::AddCall(o.Internal, ops_, start_, end_, owner_);
}

MacroOp Record(Ops& o) {
  MacroOp m;
  m.ops_ = &o.Internal;
  m.id_ = ops::PushMacro(o.Internal);
  m.pc_ = ops::PCFor(o.Internal);
  // The header; its end position is filled in by Stop.
  ops::Write(o.Internal, ops::kTypeMacroLen)[0] = ops::OpMacro;
  return m;
}

CallOp MacroOp::Stop() {
  if (ops_ == nullptr) base::Fatal("unbalanced operation");
  ops::PopMacro(*ops_, id_);
  ops::FillMacro(*ops_, pc_);
  CallOp c;
  c.ops_ = ops_;
  // The range starts just past the 9-byte header, so a replay skips the header. An empty recording
  // at the start of the list gives both start and end {9, 0}.
  c.start_ = pc_.Add(ops::OpMacro);
  c.end_ = ops::PCFor(*ops_);
  return c;
}

void TransformOp::Write(ops::Ops& o, bool push) const {
  std::span<uint8_t> d = ops::Write(o, ops::kTypeTransformLen);
  d[0] = ops::OpTransform;
  d[1] = push ? 1 : 0;
  float e[6];
  t_.Elems(e[0], e[1], e[2], e[3], e[4], e[5]);
  // The floats go at offsets 2, 6, …, 22, so the op spans 26 bytes.
  for (int i = 0; i < 6; i++) ops::WriteF32(&d[2 + 4 * i], e[i]);
}

TransformStack TransformOp::Push(Ops& o) const {
  TransformStack s;
  s.ops_ = &o.Internal;
  // Pop passes the macro id recorded here back to PopOp, which rejects a pop made inside a
  // different recording.
  auto [id, macroID] = ops::PushOp(o.Internal, ops::TransStack);
  s.id_ = id;
  s.macroID_ = macroID;
  Write(o.Internal, true);
  return s;
}

void TransformOp::Add(Ops& o) const { Write(o.Internal, false); }

void TransformStack::Pop() {
  if (ops_ == nullptr) base::Fatal("unbalanced operation");
  ops::PopOp(*ops_, ops::TransStack, id_, macroID_);
  ops::Write(*ops_, 1)[0] = ops::OpPopTransform;
}

TransformOp Offset(image::Point off) {
  // Offset({3, -2}) writes the elements 1, 0, 3, 0, 1, -2, as the golden test expects.
  return TransformOp(
      f32::Affine2D().Offset(f32::Pt(static_cast<float>(off.X), static_cast<float>(off.Y))));
}

TransformOp Affine(f32::Affine2D t) { return TransformOp(t); }

}  // namespace toolkit::op
