// The state of a clickable area: clicks from the pointer (the click
// gesture) and from Return or Space while the area holds keyboard focus,
// and the recent presses that drive ink ripples.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "toolkit/image/image.h"
#include "toolkit/gesture/gesture.h"
#include "toolkit/io/event/tag.h"
#include "toolkit/io/key/key.h"
#include "toolkit/layout/layout.h"

namespace toolkit::widget {

// A press on a clickable area, in the area's coordinates.
struct Press {
  image::Point Position;
  // The frame time at which the press was seen.
  std::chrono::steady_clock::time_point Start{};
  // When it ended; the zero time while it lasts.
  std::chrono::steady_clock::time_point End{};
  bool Cancelled = false;
};

// A click: the modifiers held and the click count.
struct ClickInfo {
  io::key::Modifiers Modifiers{};
  int NumClicks = 0;
};

// Starts as its zero value. Its address is its handler tag: keep it in the
// application's state, where it does not move.
class Clickable {
 public:
  // Whether a click happened since the last call; consumes at most one, so
  // two clicks in a frame take two calls. Call before Layout in the frame:
  // Layout drops the clicks not taken.
  bool Clicked(const layout::Context& gtx);
  // The next click, if any.
  std::optional<ClickInfo> Update(const layout::Context& gtx);
  bool Hovered() const { return click_.Hovered(); }
  bool Pressed() const { return click_.Pressed(); }
  // Recent presses, oldest first; pruned a second after they end.
  const std::vector<Press>& History() const { return history_; }
  // Asks for a click, reported by the next Clicked or Update.
  void Click() { requestClicks_++; }

  // Lays w out as the clickable area; returns w's dimensions.
  layout::Dimensions Layout(const layout::Context& gtx, const layout::Widget& w);

 private:
  std::optional<ClickInfo> update(io::event::Tag tag, const layout::Context& gtx);
  layout::Dimensions layout(io::event::Tag tag, const layout::Context& gtx,
                            const layout::Widget& w);

  gesture::Click click_;
  std::vector<Press> history_;
  int requestClicks_ = 0;
  // "⏎" or "Space" while held down with focus.
  io::key::Name pressedKey_;
};

}  // namespace toolkit::widget
