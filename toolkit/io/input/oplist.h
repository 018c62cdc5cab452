// The router's reading of an operation list: the walker's operations that
// concern input, decoded into one record each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/ops/ops.h"
#include "toolkit/io/event/tag.h"
#include "toolkit/op/op.h"

namespace toolkit::io::input {

struct InputOp {
  enum Code : uint8_t {
    kTransform,
    kPopTransform,
    kPass,
    kPopPass,
    kInput,
    kKeyInputHint,
    kSave,
    kLoad,
    kClip,
    kPopClip,
    kCursor,
    kSemanticLabel,
    kSemanticDesc,
    kSemanticClass,
    kSemanticSelected,
    kSemanticEnabled,
    kAction,
  };
  Code code = kTransform;
  // kTransform.
  f32::Affine2D transform;
  bool push = false;
  // kInput, kKeyInputHint.
  event::Tag tag;
  // The byte at offset 1: hint, cursor, class, flags, action.
  uint8_t byte = 0;
  // kSave, kLoad.
  uint32_t slot = 0;
  // kClip.
  image::Rectangle bounds;
  bool ellipse = false;
  // kSemanticLabel, kSemanticDesc: the list's stored string, valid while
  // the list is not reset.
  std::string_view text;
};

// Walks ops with reader (reset onto it first) and calls f for every operation
// the router acts on, in walk order; other operations are skipped.
void forEachInputOp(::toolkit::internal::ops::Reader& reader, const op::Ops& ops,
                    const std::function<void(const InputOp&)>& f);

}  // namespace toolkit::io::input
