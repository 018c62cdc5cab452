// The move of the window by its move area, as the first mouse button makes
// it. A press there stays an ordinary press (and, released without a drag,
// an ordinary click) until the pointer moves past the drag threshold with
// the button held; only then is the move handed to the window manager, from
// the press's position, so that the travel within the threshold is not
// lost. A move requested on the press itself would reach the manager after
// a quick click's release, and it would then glue the window to the pointer
// until the next click.
//
// Plain state, without the X server: the window hands it the first button's
// presses and releases and the pointer's motions, in pixels on the root
// window, and does what it answers.
#pragma once

namespace toolkit::app::internal {

class moveDrag {
 public:
  // How far the pointer must move along either axis, with the first button
  // held, from a press on the move area before the move goes to the window
  // manager: GTK's default drag threshold, 8 px at scale 1. Closer, it is
  // still a click.
  static constexpr float kThresholdDp = 8;

  // A press of the first button at (x, y); onMoveArea when it fell on the
  // move area. Ends whatever came before it.
  void Press(bool onMoveArea, int x, int y);
  // A motion to (x, y), held saying whether the first button is down. True
  // when the move goes to the window manager now, from (OriginX, OriginY):
  // the press is the manager's from then on, and the window cancels it.
  bool Motion(bool held, int x, int y, float pxPerDp);
  // A release of the first button. True when the move was handed over and
  // the release still reached the window: the manager never took the
  // pointer, so its move request is withdrawn and the release dropped (the
  // press was cancelled already). False for an ordinary release.
  bool Release();

  // The press's position.
  int OriginX() const { return x_; }
  int OriginY() const { return y_; }

 private:
  enum class phase {
    idle,
    // A press on the move area, the button still down, no drag yet.
    armed,
    // From the hand-over until the next press or release: the manager owns
    // the button's release.
    handedOver,
  };
  phase phase_ = phase::idle;
  int x_ = 0, y_ = 0;
};

}  // namespace toolkit::app::internal
