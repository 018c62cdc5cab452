// Input of the X11 window: keys through the keyboard (the keymap read from
// the server, the compose table, modifier state), pointer buttons, motion
// and crossings as pointer events, and the first button's move of the
// window by its move area (moveDrag).
#include "toolkit/app/x11_window.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include "base/log.h"

namespace toolkit::app::internal {

namespace {

// The pointer event of a press or release of an X button, and the button it
// changes (none for the wheel, which scrolls); nullopt for buttons the
// toolkit has no use for. The buttons held are the caller's to fill in.
struct buttonChange {
  pointer::Event event;
  pointer::Buttons button{};
};

std::optional<buttonChange> buttonEvent(const XButtonEvent& ev, bool press, key::Modifiers mods) {
  buttonChange c;
  pointer::Event& e = c.event;
  e.Kind = press ? pointer::Press : pointer::Release;
  e.Source = pointer::Mouse;
  e.Position = {float(ev.x), float(ev.y)};
  e.Time = std::chrono::milliseconds(ev.time);
  e.Modifiers = mods;
  // Buttons 4 and 5 are the wheel (across with Shift), 6 and 7 the tilt.
  bool onlyShift = mods == key::ModShift;
  switch (ev.button) {
    case Button1:
      c.button = pointer::ButtonPrimary;
      break;
    case Button2:
      c.button = pointer::ButtonTertiary;
      break;
    case Button3:
      c.button = pointer::ButtonSecondary;
      break;
    case Button4:
      e.Kind = pointer::Scroll;
      (onlyShift ? e.Scroll.X : e.Scroll.Y) = -10;
      break;
    case Button5:
      e.Kind = pointer::Scroll;
      (onlyShift ? e.Scroll.X : e.Scroll.Y) = +10;
      break;
    case 6:
      e.Kind = pointer::Scroll;
      e.Scroll.X = -20;
      break;
    case 7:
      e.Kind = pointer::Scroll;
      e.Scroll.X = +20;
      break;
    default:
      return std::nullopt;
  }
  return c;
}

// The keymap and key state of the server's core keyboard.
base::Result<xkb::Keymap> coreKeyboardKeymap(Display* d, xkb_context* ctx) {
  xcb_connection_t* conn = XGetXCBConnection(d);
  if (conn == nullptr) return base::Error("x11: XGetXCBConnection failed");
  int32_t dev = xkb_x11_get_core_keyboard_device_id(conn);
  if (dev == -1) return base::Error("x11: xkb_x11_get_core_keyboard_device_id failed");
  xkb::Keymap km;
  km.keymap.reset(xkb_x11_keymap_new_from_device(ctx, conn, dev, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!km.keymap) return base::Error("x11: xkb_x11_keymap_new_from_device failed");
  km.state.reset(xkb_x11_state_new_from_device(km.keymap.get(), conn, dev));
  if (!km.state) return base::Error("x11: xkb_x11_state_new_from_device failed");
  return km;
}

}  // namespace

base::Error x11Window::updateXkbKeymap() {
  return xkb_->LoadKeymap([this](xkb_context* ctx) { return coreKeyboardKeymap(x_, ctx); });
}

void x11Window::readCompose() {
  if (!composeTaken_ && !compose_) compose_.emplace();
}

base::Error x11Window::takeCompose() {
  if (composeTaken_) return {};
  readCompose();
  xkb_compose_table* t = compose_->Take();
  compose_.reset();
  composeTaken_ = true;
  return t != nullptr ? xkb_->SetComposeTable(t) : base::Error();
}

void x11Window::handleKey(const XKeyEvent& ev, bool press) {
  // Every key is composed as the locale's table says, the first too.
  if (base::Error err = takeCompose()) {
    shutdown(err);
    return;
  }
  for (xkb::Event& e : xkb_->DispatchKey(ev.keycode, press ? key::Press : key::Release)) {
    if (auto* edit = std::get_if<key::EditEvent>(&e)) {
      w_.EditorInsert(edit->Text);
    } else {
      w_.ProcessEvent(input::Event(std::get<key::Event>(e)));
    }
  }
}

void x11Window::handleCrossing(const XCrossingEvent& ev, bool enter) {
  // Into or out of a child of ours is no crossing of the window.
  if (ev.detail == NotifyInferior) return;
  // The entry shows hover at once, without waiting for a motion; the exit
  // (also to a grab, as a window-manager move takes the pointer) ends it.
  handleMotion(enter ? pointer::Move : pointer::Leave, ev.x, ev.y, ev.time);
}

void x11Window::handleXkb(const XEvent& xev) {
  const auto& ev = reinterpret_cast<const XkbEvent&>(xev);
  switch (ev.any.xkb_type) {
    case XkbNewKeyboardNotify:
    case XkbMapNotify:
      // A keymap that does not load now (the server went away in between,
      // say) leaves the old one in use: keys go on under the old keymap.
      if (base::Error err = updateXkbKeymap()) {
        base::Logf("x11: the new keymap did not load, the old one stays: %s",
                   err.Message().c_str());
      }
      break;
    case XkbStateNotify:
      xkb_->UpdateMask(uint32_t(ev.state.base_mods), uint32_t(ev.state.latched_mods),
                       uint32_t(ev.state.locked_mods), uint32_t(ev.state.base_group),
                       uint32_t(ev.state.latched_group), uint32_t(ev.state.locked_group));
      break;
  }
}

void x11Window::handleMotion(pointer::Kind kind, int x, int y, Time time) {
  pointer::Event e;
  e.Kind = kind;
  e.Source = pointer::Mouse;
  e.Buttons = pointerBtns_;
  e.Position = {float(x), float(y)};
  e.Time = std::chrono::milliseconds(time);
  e.Modifiers = xkb_->Modifiers();
  w_.ProcessEvent(input::Event(e));
}

void x11Window::handleButton(const XButtonEvent& ev, bool press) {
  std::optional<buttonChange> change = buttonEvent(ev, press, xkb_->Modifiers());
  if (!change) return;
  pointer::Event& e = change->event;
  if (press) {
    pointerBtns_ |= change->button;
  } else {
    pointerBtns_ &= ~change->button;
  }
  e.Buttons = pointerBtns_;
  if (ev.button == Button1) {
    if (press) {
      // The router knows where the move area is.
      std::optional<system::Action> a = w_.ActionAt(e.Position);
      move_.Press(a && *a == system::ActionMove, ev.x_root, ev.y_root);
      movePress_ = e;
    } else if (move_.Release()) {
      // The manager was to take the release: this one came before its grab,
      // and a move started now would follow the pointer with no button held.
      cancelMoveDrag();
      return;
    }
  }
  w_.ProcessEvent(input::Event(e));
}

void x11Window::handleMotionNotify(const XMotionEvent& ev) {
  handleMotion(pointer::Move, ev.x, ev.y, ev.time);
  if (move_.Motion((ev.state & Button1Mask) != 0, ev.x_root, ev.y_root, metric_.PxPerDp)) {
    startMoveDrag(move_.OriginX(), move_.OriginY());
    cancelPress(movePress_, pointer::ButtonPrimary);
  }
}

void x11Window::cancelPress(const pointer::Event& press, pointer::Buttons btn) {
  // The window manager moves the window and takes the release: the press
  // ends here, or the router would hold the pointer pressed and give the
  // next click to the handlers of this one.
  pointerBtns_ &= ~btn;
  pointer::Event cancel;
  cancel.Kind = pointer::Cancel;
  cancel.Source = pointer::Mouse;
  cancel.Position = press.Position;
  cancel.Time = press.Time;
  w_.ProcessEvent(input::Event(cancel));
}

}  // namespace toolkit::app::internal
