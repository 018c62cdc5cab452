// Pointer gesture detectors that a widget keeps in its own state: Click
// (press, click with a click count, cancel, hover), Drag (a pressed pointer
// moved, grabbing the pointer once it has moved far enough) and Scroll (whole
// pixels from wheel events, touch drags and a fling).
//
// A widget registers a detector during layout with Add for the current clip
// area and calls Update once per frame; Update pulls the detector's pointer
// events from the frame's input source and may send commands back. The
// detector's address is its handler tag, so it must not move while in use.
// UI task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/fling/animation.h"
#include "toolkit/internal/fling/extrapolation.h"
#include "toolkit/io/input/router.h"
#include "toolkit/io/key/key.h"
#include "toolkit/io/pointer/pointer.h"
#include "toolkit/op/op.h"
#include "toolkit/unit/unit.h"

namespace toolkit::gesture {

enum class ClickKind : uint8_t {};
inline constexpr ClickKind KindPress{0};
inline constexpr ClickKind KindClick{1};
inline constexpr ClickKind KindCancel{2};
// Any other value stops the process.
std::string String(ClickKind k);

struct ClickEvent {
  ClickKind Kind = KindPress;
  // The event position rounded to whole pixels.
  image::Point Position;
  io::pointer::Source Source = io::pointer::Mouse;
  io::key::Modifiers Modifiers{};
  // Presses in the current series (less than 200 ms apart).
  int64_t NumClicks = 0;
};

// The axis a drag or scroll follows.
enum class Axis : uint8_t {};
inline constexpr Axis Horizontal{0};
inline constexpr Axis Vertical{1};
inline constexpr Axis Both{2};

class Click {
 public:
  // Makes the click a handler of the current clip area.
  void Add(op::Ops& ops) const;
  // Whether a pointer is over the area.
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  // The next click event, if any.
  std::optional<ClickEvent> Update(const io::input::Source& q);

 private:
  // Pointer-event time of the last counted press.
  std::chrono::nanoseconds clickedAt_{0};
  int64_t clicks_ = 0;
  bool pressed_ = false;
  bool hovered_ = false;
  // An Enter was seen since the last cancel.
  bool entered_ = false;
  io::pointer::ID pid_ = 0;
};

class Drag {
 public:
  void Add(op::Ops& ops) const;
  // The next pointer event of the drag, its position held on axis.
  std::optional<io::pointer::Event> Update(const unit::Metric& m, const io::input::Source& q,
                                           Axis axis);
  bool Dragging() const { return dragging_; }
  bool Pressed() const { return pressed_; }

 private:
  bool dragging_ = false;
  bool pressed_ = false;
  io::pointer::ID pid_ = 0;
  f32::Point start_;
};

enum class ScrollState : uint8_t {
  StateIdle,
  StateDragging,
  StateFlinging,
};

class Scroll {
 public:
  using Time = internal::fling::Animation::Time;

  void Add(op::Ops& ops) const;
  // Ends a running fling.
  void Stop() { flinger_ = {}; }
  // The distance to scroll in whole pixels, positive toward the end of the
  // content. The ranges limit the wheel scrolling the router hands this
  // detector. While a fling runs, asks for a redraw at once.
  int Update(const unit::Metric& m, const io::input::Source& q, Time t, Axis axis,
             io::pointer::ScrollRange scrollx, io::pointer::ScrollRange scrolly);
  ScrollState State() const;

 private:
  bool dragging_ = false;
  internal::fling::Extrapolation estimator_;
  internal::fling::Animation flinger_;
  io::pointer::ID pid_ = 0;
  // The rounded axis position at the last accounted touch drag.
  int last_ = 0;
  // Wheel scrolling not yet handed out as whole pixels.
  float scroll_ = 0;
};

}  // namespace toolkit::gesture
