/*
 * Encodes tag as one input operation record in the op list, code byte first.
 */
#include "toolkit/io/event/op.h"

namespace toolkit::io::event {

void Op(op::Ops& ops, Tag tag) {
  auto b =
      ::toolkit::internal::ops::Write1(ops.Internal, 1, ::toolkit::internal::ops::Ref::Value(tag));
  b[0] = ::toolkit::internal::ops::OpInput;
}

}  // namespace toolkit::io::event
