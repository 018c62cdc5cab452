// The state of the toolkit's own title bar: one Clickable per window action
// and whether the window is maximised.
#pragma once

#include <map>

#include "toolkit/io/system/system.h"
#include "toolkit/layout/layout.h"
#include "toolkit/widget/clickable.h"

namespace toolkit::widget {

class Decorations {
 public:
  // Set by the window while it is maximised.
  bool Maximized = false;

  // Lays w out and marks its area as the one that moves the window.
  layout::Dimensions LayoutMove(const layout::Context& gtx, const layout::Widget& w);
  // The clickable of action, made on first use; it keeps its address for
  // the life of the decorations. An action set of zero or several bits stops
  // the process ("not a single action").
  widget::Clickable& Clickable(io::system::Action action);
  // The actions whose buttons were clicked since the last call; a click on
  // the maximise button of a maximised window reports unmaximise and the
  // other way round.
  io::system::Action Update(const layout::Context& gtx);

 private:
  // By bit index of the action; map nodes do not move.
  std::map<int, widget::Clickable> clicks_;
};

}  // namespace toolkit::widget
