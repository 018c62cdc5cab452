// What the X11 window asks of the window manager and sets on its window:
// the options (mode, size, title, limits), the borderless hint, the icons,
// the raise, centre and close actions, the transient attachment of another
// process's windows as they appear, the move hand-over, the cursor; and what
// the manager did to the window (configure, map, focus).
#include "toolkit/app/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "toolkit/app/x11_error.h"
#include "toolkit/app/x11_property.h"

namespace toolkit::app::internal {

namespace {

constexpr long kRootMessageMask = SubstructureRedirectMask | SubstructureNotifyMask;  // 0x180000

// _NET_WM_MOVERESIZE directions (EWMH 1.5).
constexpr long kMoveResizeMove = 8, kMoveResizeCancel = 11;

// The X cursor names of the toolkit's cursors, indexed by their values.
// clang-format off
constexpr const char* kCursorNames[] = {
    "left_ptr",          "",                  "xterm",          "vertical-text",
    "hand2",             "crosshair",         "fleur",          "sb_h_double_arrow",
    "sb_v_double_arrow", "hand1",             "move",           "crossed_circle",
    "watch",             "left_ptr_watch",    "top_left_corner", "top_right_corner",
    "bottom_left_corner", "bottom_right_corner", "sb_v_double_arrow", "sb_h_double_arrow",
    "left_side",         "right_side",        "top_side",       "bottom_side",
    "fd_double_arrow",   "bd_double_arrow",
};
// clang-format on

}  // namespace

void x11Window::Configure(std::span<const Option> opts) {
  if (!connected()) return;
  Config prev = config_;
  Config cnf = config_;
  for (const auto& o : opts) o(metric_, cnf);
  cnf.Decorated = true;
  int screen = DefaultScreen(x_);
  switch (cnf.Mode) {
    case WindowMode::Fullscreen:
      if (prev.Mode != WindowMode::Fullscreen) {
        if (prev.Mode == WindowMode::Minimized) raise();
        config_.Mode = WindowMode::Fullscreen;
        sendWMState(true, atoms_.wmStateFullscreen, 0);
      }
      break;
    case WindowMode::Minimized:
      if (prev.Mode != WindowMode::Minimized && prev.Mode != WindowMode::Fullscreen) {
        config_.Mode = WindowMode::Minimized;
        XIconifyWindow(x_, xw_, screen);
      }
      break;
    case WindowMode::Maximized:
      if (prev.Mode != WindowMode::Fullscreen) {
        if (prev.Mode == WindowMode::Minimized) raise();
        config_.Mode = WindowMode::Maximized;
        sendWMState(true, atoms_.wmStateMaximizedHorz, atoms_.wmStateMaximizedVert);
        setTitle(cnf.Title);
      }
      break;
    case WindowMode::Windowed: {
      switch (prev.Mode) {
        case WindowMode::Fullscreen:
          config_.Mode = WindowMode::Windowed;
          sendWMState(false, atoms_.wmStateFullscreen, 0);
          XResizeWindow(x_, xw_, unsigned(std::max(cnf.Size.X, 1)),
                        unsigned(std::max(cnf.Size.Y, 1)));
          break;
        case WindowMode::Minimized:
          config_.Mode = WindowMode::Windowed;
          raise();
          break;
        case WindowMode::Maximized:
          config_.Mode = WindowMode::Windowed;
          sendWMState(false, atoms_.wmStateMaximizedHorz, atoms_.wmStateMaximizedVert);
          break;
        case WindowMode::Windowed:
          break;
      }
      setTitle(cnf.Title);
      if (cnf.Size != prev.Size) {
        config_.Size = cnf.Size;
        XResizeWindow(x_, xw_, unsigned(std::max(cnf.Size.X, 1)),
                      unsigned(std::max(cnf.Size.Y, 1)));
      }
      bool hintsChanged = false;
      if (cnf.MinSize != prev.MinSize) {
        config_.MinSize = cnf.MinSize;
        hintsChanged = true;
      }
      if (cnf.MaxSize != prev.MaxSize) {
        config_.MaxSize = cnf.MaxSize;
        hintsChanged = true;
      }
      if (hintsChanged) {
        // Both limits are written whenever one changes: a hint written alone
        // would drop the other.
        XSizeHints sh{};
        if (config_.MinSize != image::Point{}) {
          sh.flags |= PMinSize;
          sh.min_width = config_.MinSize.X;
          sh.min_height = config_.MinSize.Y;
        }
        if (config_.MaxSize != image::Point{}) {
          sh.flags |= PMaxSize;
          sh.max_width = config_.MaxSize.X;
          sh.max_height = config_.MaxSize.Y;
        }
        XSetWMNormalHints(x_, xw_, &sh);
      }
      break;
    }
  }
  if (cnf.Decorated != prev.Decorated) config_.Decorated = cnf.Decorated;
  w_.ProcessEvent(app::Event(ConfigEvent{config_}));
}

void x11Window::setTitle(const std::string& title) {
  if (title == config_.Title) return;
  config_.Title = title;
  // WM_NAME as the ICCCM wants it: STRING when the title is Latin-1, else
  // COMPOUND_TEXT (characters that no character set of the X library's
  // locale holds are left out). _NET_WM_NAME carries the UTF-8 itself.
  if (std::all_of(title.begin(), title.end(), [](char c) { return uint8_t(c) < 0x80; })) {
    // ASCII is the same bytes in UTF-8 and in STRING, which is what the
    // conversion below gives for it; written directly, it spares the first
    // conversion's loading of the X library's locale tables (over half a
    // millisecond on the way to the first frame).
    XChangeProperty(x_, xw_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  } else {
    char* list[] = {const_cast<char*>(title.c_str())};
    XTextProperty name{};
    if (Xutf8TextListToTextProperty(x_, list, 1, XStdICCTextStyle, &name) >= Success) {
      XSetWMName(x_, xw_, &name);
      if (name.value != nullptr) XFree(name.value);
    }
  }
  XChangeProperty(x_, xw_, atoms_.wmName, atoms_.utf8string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
}

void x11Window::setBorderless(bool borderless) {
  // _MOTIF_WM_HINTS: flags (2: the decorations field is valid), functions,
  // decorations, input mode, status.
  long hints[5] = {2, 0, borderless ? 0 : 1, 0, 0};
  XChangeProperty(x_, xw_, atoms_.motifHints, atoms_.motifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
}

void x11Window::writeIcons() {
  if (icons_.empty() || x_ == nullptr || xw_ == 0) return;
  setWindowIcon();
  icons_.clear();
  icons_.shrink_to_fit();
  // Once the first frame is up, so are the icons: the server has them
  // before the loop goes on.
  XSync(x_, False);
}

void x11Window::setWindowIcon() {
  // _NET_WM_ICON: width, height, then ARGB pixels row by row, each value in
  // a C long as Xlib's format-32 convention wants.
  std::vector<long> data;
  for (const auto& img : icons_) {
    if (!img) continue;
    image::Rectangle r = img->Bounds();
    if (r.Dx() <= 0 || r.Dy() <= 0) continue;
    data.push_back(r.Dx());
    data.push_back(r.Dy());
    for (int y = r.Min.Y; y < r.Max.Y; y++) {
      for (int x = r.Min.X; x < r.Max.X; x++) {
        const uint8_t* p = &img->Pix[size_t(img->PixOffset(x, y))];
        data.push_back(long(uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 |
                            uint32_t(p[2])));
      }
    }
  }
  if (data.empty()) return;
  XChangeProperty(x_, xw_, atoms_.wmIcon, atoms_.cardinal, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
  XFlush(x_);
}

void x11Window::sendClientMessage(::Window to, ::Window win, Atom type, std::array<long, 5> data,
                                  long mask) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  for (int i = 0; i < 5; i++) ev.xclient.data.l[i] = data[size_t(i)];
  XSendEvent(x_, to, False, mask, &ev);
}

void x11Window::sendWMState(bool add, Atom a, Atom b) {
  sendClientMessage(DefaultRootWindow(x_), xw_, atoms_.wmState,
                    {add ? 1 : 0, long(a), long(b), 1, 0}, kRootMessageMask);
}

void x11Window::raise() {
  sendClientMessage(DefaultRootWindow(x_), xw_, atoms_.wmActiveWindow, {0, 0, 0, 0, 0},
                    kRootMessageMask);
  XMapRaised(x_, xw_);
}

void x11Window::Perform(system::Action a) {
  if (!connected()) return;
  if (system::Contain(a, system::ActionRaise)) raise();
  if (system::Contain(a, system::ActionCenter)) {
    int screen = DefaultScreen(x_);
    int sw = DisplayWidth(x_, screen), sh = DisplayHeight(x_, screen);
    XWindowAttributes attrs{};
    XGetWindowAttributes(x_, xw_, &attrs);
    int b = attrs.border_width;
    int x = (sw - b - config_.Size.X) / 2, y = (sh - b - config_.Size.Y) / 2;
    XMoveResizeWindow(x_, xw_, x, y, unsigned(std::max(config_.Size.X, 1)),
                      unsigned(std::max(config_.Size.Y, 1)));
  }
  if (system::Contain(a, system::ActionClose)) {
    sendClientMessage(xw_, xw_, atoms_.wmProtocols, {long(atoms_.evDelWindow), 0, 0, 0, 0},
                      NoEventMask);
  }
}

void x11Window::takeTransientRequest() {
  const int pid = transientAsked_.exchange(-1);
  if (pid < 0 || pid == transientPid_ || !connected()) return;
  const ::Window root = DefaultRootWindow(x_);
  // The client list's changes, and the windows mapped on the root for when
  // no window manager keeps the list. Every client selects its own events
  // on the root; this replaces only this one's (it selects nothing else
  // there).
  if (pid != 0 && transientPid_ == 0) {
    XSelectInput(x_, root, PropertyChangeMask | SubstructureNotifyMask);
  } else if (pid == 0) {
    XSelectInput(x_, root, NoEventMask);
  }
  transientPid_ = pid;
  if (pid == 0) {
    XFlush(x_);
    return;
  }
  if (std::optional<std::vector<::Window>> clients = clientList()) {
    attachTransients(*clients);
    return;
  }
  // Without the list, the top-level windows themselves.
  ::Window r, parent, *children = nullptr;
  unsigned n = 0;
  std::vector<::Window> windows;
  if (XQueryTree(x_, root, &r, &parent, &children, &n)) windows.assign(children, children + n);
  if (children != nullptr) XFree(children);
  attachTransients(windows);
}

void x11Window::handleRootEvent(const XEvent& ev) {
  if (transientPid_ == 0) return;
  if (ev.type == PropertyNotify && ev.xproperty.atom == atoms_.netClientList &&
      ev.xproperty.state == PropertyNewValue) {
    if (std::optional<std::vector<::Window>> clients = clientList()) attachTransients(*clients);
  } else if (ev.type == MapNotify && !ev.xmap.override_redirect && !clientList()) {
    // A window manager that keeps the list reports its new clients there,
    // and only those count.
    const ::Window mapped = ev.xmap.window;
    attachTransients(std::span(&mapped, 1));
  }
}

std::optional<std::vector<::Window>> x11Window::clientList() {
  auto p = readProperty(x_, DefaultRootWindow(x_), atoms_.netClientList, kWholeProperty, XA_WINDOW);
  if (!p || p->format != 32 || p->values.empty()) return std::nullopt;
  std::vector<::Window> clients;
  clients.reserve(p->values.size());
  for (long v : p->values) clients.push_back(::Window(v));
  return clients;
}

void x11Window::attachTransients(std::span<const ::Window> windows) {
  if (windows.empty()) return;
  // Any of them may go while it is looked at: its requests fail.
  xErrorTrap trap(x_);
  // A client names its process in _NET_WM_PID (EWMH); GTK and Qt do.
  for (::Window w : windows) {
    if (w == xw_) continue;
    auto p = readProperty(x_, w, atoms_.netWmPid, 1, atoms_.cardinal);
    if (!p || p->format != 32 || p->values.empty() || p->values[0] != transientPid_) continue;
    ::Window owner = 0;
    if (!XGetTransientForHint(x_, w, &owner) || owner != xw_) {
      // Set on a window that is mapped already: window managers follow
      // changes of the property, as they must for a client that sets it
      // late itself.
      XSetTransientForHint(x_, w, xw_);
    }
  }
}

void x11Window::startMoveDrag(int xRoot, int yRoot) {
  XUngrabPointer(x_, CurrentTime);
  XFlush(x_);
  // _NET_WM_MOVERESIZE: pointer position, direction 8 (move), button 1,
  // source indication.
  sendClientMessage(DefaultRootWindow(x_), xw_, atoms_.wmMoveResize,
                    {xRoot, yRoot, kMoveResizeMove, 1, 0}, kRootMessageMask);
  XFlush(x_);
}

void x11Window::cancelMoveDrag() {
  sendClientMessage(DefaultRootWindow(x_), xw_, atoms_.wmMoveResize,
                    {0, 0, kMoveResizeCancel, 1, 0}, kRootMessageMask);
  XFlush(x_);
}

void x11Window::SetCursor(pointer::Cursor c) {
  if (!connected()) return;
  if (c == kCursorNone) {
    cursor_ = c;
    if (!cursorHidden_) XFixesHideCursor(x_, xw_);
    cursorHidden_ = true;
    return;
  }
  // Hide and show calls nest in XFixes: a shown cursor undoes the hide.
  if (cursorHidden_) {
    XFixesShowCursor(x_, xw_);
    cursorHidden_ = false;
  }
  size_t i = size_t(c);
  Cursor xc = None;
  if (i < std::size(kCursorNames) && *kCursorNames[i] != '\0') {
    xc = XcursorLibraryLoadCursor(x_, kCursorNames[i]);
  }
  cursor_ = xc != None ? c : pointer::Cursor::Default;
  XDefineCursor(x_, xw_, xc);
  // The window keeps the cursor; the id is not needed any more.
  if (xc != None) XFreeCursor(x_, xc);
}

void x11Window::handleFocus(bool in) {
  config_.Focused = in;
  w_.ProcessEvent(app::Event(ConfigEvent{config_}));
}

void x11Window::handleConfigure(const XConfigureEvent& ev) {
  if (ev.width == config_.Size.X && ev.height == config_.Size.Y) return;
  config_.Size = {ev.width, ev.height};
  w_.ProcessEvent(app::Event(ConfigEvent{config_}));
}

void x11Window::handleMap() {
  // The window manager mapped the window again: whoever restored it (the
  // user from a task bar), it is no longer minimised, so that a later
  // minimise request is not taken for the current mode and skipped.
  if (config_.Mode != WindowMode::Minimized) return;
  config_.Mode = WindowMode::Windowed;
  w_.ProcessEvent(app::Event(ConfigEvent{config_}));
}

}  // namespace toolkit::app::internal
