// The public operation list: recording macros and calls, transforms, and the
// redraw command.
//
// Ownership and lifetime:
//  - Ops is owned by its user (the application keeps one for the window's
//    life and resets it every frame; the text shaper keeps its own). Its
//    address is its identity: a list that others call into, and a list that
//    handles (MacroOp, TransformStack, clip stacks) point at, must not move.
//  - MacroOp and TransformStack point at the list they were made on and are
//    valid until that list is reset; Stop or Pop of a handle kept across the
//    reset stops with "unbalanced operation". A push must be popped inside
//    the same innermost recording, pushes of one kind in reverse order.
//  - CallOp points at the list that holds the recorded range; the range must
//    stay unchanged (no reset of that list) while any list calling it is
//    walked. A CallOp may be added to other lists, any number of times.
#pragma once

#include <chrono>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/ops/ops.h"

namespace toolkit::op {

// The operation list. The zero value is an empty, usable list.
class Ops {
 public:
  // Empties the list and keeps its storage; bumps its version so that keys of
  // the previous frame's ops no longer match.
  void Reset() { internal::ops::Reset(Internal); }

  internal::ops::Ops Internal;
};

// A recorded range: replays it into a list. The zero value adds nothing.
class CallOp {
 public:
  CallOp() = default;
  // Writes an OpCall that replays the range into o. When the call has an
  // owner, o keeps it alive until o's next reset.
  void Add(Ops& o) const;

  // The same call, keeping owner (whatever holds the recorded list) alive in
  // every list the call is added to, so that the recording outlives a cache
  // that drops it while a frame still replays it.
  CallOp WithOwner(std::shared_ptr<const void> owner) const {
    CallOp c = *this;
    c.owner_ = std::move(owner);
    return c;
  }

  // The list holding the range and its bounds (for readers of the encoding).
  const internal::ops::Ops* Store() const { return ops_; }
  internal::ops::PC Start() const { return start_; }
  internal::ops::PC End() const { return end_; }

 private:
  friend class MacroOp;
  const internal::ops::Ops* ops_ = nullptr;
  internal::ops::PC start_;
  internal::ops::PC end_;
  std::shared_ptr<const void> owner_;
};

// A recording in progress; Stop ends it.
class MacroOp {
 public:
  MacroOp() = default;
  // Ends the recording ("unbalanced operation" unless it is the innermost
  // open one) and returns the call that replays it.
  CallOp Stop();

 private:
  friend MacroOp Record(Ops& o);
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_;
  internal::ops::PC pc_;
};

// Starts recording at the end of o: the ops that follow, up to Stop, are
// skipped where they stand and replayed by the returned CallOp.
MacroOp Record(Ops& o);

// The handle of a pushed transform.
class TransformStack {
 public:
  TransformStack() = default;
  // Ends the push: checks the macro boundary and the balance, then writes
  // OpPopTransform.
  void Pop();

 private:
  friend class TransformOp;
  internal::ops::Ops* ops_ = nullptr;
  internal::ops::StackID id_;
  uint32_t macroID_ = 0;
};

// An affine transform of the ops that follow.
class TransformOp {
 public:
  TransformOp() = default;
  explicit TransformOp(f32::Affine2D t) : t_(t) {}

  // Applies the transform until the returned handle is popped.
  TransformStack Push(Ops& o) const;
  // Applies the transform without a push, until an enclosing push is popped.
  void Add(Ops& o) const;
  f32::Affine2D Transform() const { return t_; }

 private:
  void Write(internal::ops::Ops& o, bool push) const;
  f32::Affine2D t_;
};

// The translation by an integer point.
TransformOp Offset(image::Point off);
TransformOp Affine(f32::Affine2D t);

// Asks for a redraw at At; the zero time means at once. The router runs it.
struct InvalidateCmd {
  std::chrono::steady_clock::time_point At{};
};

}  // namespace toolkit::op
