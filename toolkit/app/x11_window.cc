#include "toolkit/app/x11_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "toolkit/io/transfer/transfer.h"

namespace toolkit::app::internal {

namespace input = io::input;
namespace key = io::key;
namespace pointer = io::pointer;
namespace system = io::system;

namespace {

constexpr long kRootMessageMask = SubstructureRedirectMask | SubstructureNotifyMask;  // 0x180000
constexpr unsigned kCoreKeyboard = XkbUseCoreKbd;                                     // 0x100
constexpr unsigned long kXkbEvents =
    XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;  // 7

// The windows alive in this process, for the error handler, which Xlib may
// call on any thread that talks to a display.
std::mutex liveMu;
std::vector<x11Window*> live;

// Errors reach this handler asynchronously, for requests that may name
// windows of other clients: a drag source or clipboard requestor that has
// gone away makes a request of ours fail. Xlib's default handler would end
// the process; such errors are logged and the loop goes on. A BadWindow for
// one of our own windows means another client destroyed it: that window is
// marked gone, and its loop ends it.
int logXError(Display* d, XErrorEvent* e) {
  char text[256] = "";
  XGetErrorText(d, e->error_code, text, sizeof text);
  base::Logf("x11: X error ignored: %s (request %d.%d, resource 0x%lx)", text,
             int(e->request_code), int(e->minor_code), e->resourceid);
  if (e->error_code == BadWindow) {
    std::lock_guard l(liveMu);
    for (x11Window* w : live) w->NoteBadWindow(d, ::Window(e->resourceid));
  }
  return 0;
}

std::string appID() {
  // The base name of the program, as the class hint of the window.
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

// The X cursor names of the toolkit's cursors, indexed by their values.
constexpr const char* kCursorNames[] = {
    "left_ptr",          "",                  "xterm",          "vertical-text",
    "hand2",             "crosshair",         "fleur",          "sb_h_double_arrow",
    "sb_v_double_arrow", "hand1",             "move",           "crossed_circle",
    "watch",             "left_ptr_watch",    "top_left_corner", "top_right_corner",
    "bottom_left_corner", "bottom_right_corner", "sb_v_double_arrow", "sb_h_double_arrow",
    "left_side",         "right_side",        "top_side",       "bottom_side",
    "fd_double_arrow",   "bd_double_arrow",
};

std::vector<std::shared_ptr<image::RGBA>>& windowIcons() {
  static std::vector<std::shared_ptr<image::RGBA>> icons;
  return icons;
}

}  // namespace

float uiScaleFromResources(const char* resources) {
  if (resources == nullptr) return 1;
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (db == nullptr) return 1;
  float scale = 1;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && type != nullptr &&
      std::strcmp(type, "String") == 0 && value.addr != nullptr) {
    const char* s = value.addr;
    char* end = nullptr;
    errno = 0;
    float dpi = std::strtof(s, &end);
    if (end != s && *end == '\0' && errno == 0 && std::isfinite(dpi) && dpi > 0) {
      scale = std::clamp(dpi / 96, 0.5f, 8.0f);
    }
  }
  XrmDestroyDatabase(db);
  return scale;
}

base::Error newX11Window(callbacks w, std::span<const Option> opts) {
  return x11Window::New(w, opts);
}

base::Error x11Window::New(callbacks w, std::span<const Option> opts) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return base::Wrap("NewX11Window: failed to create pipe", base::OsError(errno));
  }
  std::unique_ptr<x11Window> xw(new x11Window(w));
  xw->notifyRead_.reset(pipeFds[0]);
  xw->notifyWrite_.reset(pipeFds[1]);

  static base::Error threadsErr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (XInitThreads() == 0) {
      threadsErr = base::Error("x11: threads init failed");
      return;
    }
    XrmInitialize();
    XSetErrorHandler(logXError);
  });
  if (threadsErr) return threadsErr;

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return base::Error("x11: cannot connect to the X server");
  xw->x_ = d;
  int opcode = 0, errorBase = 0, major = 1, minor = 0;
  if (!XkbQueryExtension(d, &opcode, &xw->xkbEventBase_, &errorBase, &major, &minor)) {
    return base::Error("x11: XkbQueryExtension failed");
  }
  if (!XkbSelectEvents(d, kCoreKeyboard, kXkbEvents, kXkbEvents)) {
    return base::Error("x11: XkbSelectEvents failed");
  }
  auto kb = xkb::Context::New();
  if (!kb.ok()) return base::Wrap("x11", kb.error());
  xw->xkb_.emplace(std::move(kb).value());
  // Loaded before the window is handed over, so that a failure leaves
  // nothing registered.
  if (base::Error err = xw->updateXkbKeymap()) return err;

  float scale = uiScaleFromResources(XResourceManagerString(d));
  xw->metric_ = unit::Metric{.PxPerDp = scale, .PxPerSp = scale};
  Config cnf;
  for (const auto& o : opts) o(xw->metric_, cnf);
  image::Point size = cnf.Size;
  if (size.X <= 0) size.X = 1;
  if (size.Y <= 0) size.Y = 1;

  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;
  attrs.override_redirect = False;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | ExposureMask | StructureNotifyMask | FocusChangeMask |
                     PropertyChangeMask | EnterWindowMask | LeaveWindowMask;
  xw->xw_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(size.X), unsigned(size.Y), 0,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixmap | CWOverrideRedirect | CWEventMask, &attrs);
  xw->config_.Size = cnf.Size;

  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, xw->xw_, &hints);
  std::string id = appID();
  XClassHint classHint{id.data(), id.data()};
  XSetClassHint(d, xw->xw_, &classHint);

  const char* names[] = {"UTF8_STRING",
                         "text/plain;charset=utf-8",
                         "GTK_TEXT_BUFFER_CONTENTS",
                         "WM_DELETE_WINDOW",
                         "CLIPBOARD",
                         "PRIMARY",
                         "CLIPBOARD_CONTENT",
                         "ATOM",
                         "TARGETS",
                         "_NET_WM_NAME",
                         "_NET_WM_STATE",
                         "_NET_WM_STATE_FULLSCREEN",
                         "_NET_ACTIVE_WINDOW",
                         "_NET_WM_STATE_MAXIMIZED_HORZ",
                         "_NET_WM_STATE_MAXIMIZED_VERT",
                         "_NET_WM_MOVERESIZE",
                         "_MOTIF_WM_HINTS",
                         "_NET_WM_ICON",
                         "CARDINAL",
                         "XdndAware",
                         "XdndEnter",
                         "XdndPosition",
                         "XdndStatus",
                         "XdndDrop",
                         "XdndFinished",
                         "XdndLeave",
                         "XdndSelection",
                         "XdndActionCopy",
                         "text/uri-list",
                         "XdndKMConverterDrop",
                         "INCR",
                         "TIMESTAMP",
                         "text/plain",
                         "KMConverterTime"};
  static_assert(sizeof(atoms) == sizeof(names) / sizeof(names[0]) * sizeof(Atom));
  XInternAtoms(d, const_cast<char**>(names), int(std::size(names)), False,
               reinterpret_cast<Atom*>(&xw->atoms_));

  long version = 5;
  XChangeProperty(d, xw->xw_, xw->atoms_.xdndAware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  XSetWMProtocols(d, xw->xw_, &xw->atoms_.evDelWindow, 1);
  xw->setBorderless(true);
  if (!windowIcons().empty()) xw->setWindowIcon();
  XMapWindow(d, xw->xw_);

  x11Window* raw = xw.get();
  {
    std::lock_guard l(liveMu);
    live.push_back(raw);
  }
  w.SetDriver(std::move(xw));
  raw->Configure(opts);
  w.ProcessEvent(app::Event(X11ViewEvent{.Display = d, .Window = raw->xw_}));
  return {};
}

x11Window::~x11Window() {
  destroy();
  std::lock_guard l(liveMu);
  std::erase(live, this);
}

void x11Window::NoteBadWindow(Display* d, ::Window w) {
  if (d == x_ && w != 0 && w == xw_) gone_ = true;
}

base::Error x11Window::updateXkbKeymap() {
  xkb_->DestroyKeymapState();
  xcb_connection_t* conn = XGetXCBConnection(x_);
  if (conn == nullptr) return base::Error("x11: XGetXCBConnection failed");
  int32_t dev = xkb_x11_get_core_keyboard_device_id(conn);
  if (dev == -1) return base::Error("x11: xkb_x11_get_core_keyboard_device_id failed");
  xkb_keymap* km = xkb_x11_keymap_new_from_device(xkb_->Ctx(), conn, dev, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (km == nullptr) return base::Error("x11: xkb_x11_keymap_new_from_device failed");
  xkb_state* st = xkb_x11_state_new_from_device(km, conn, dev);
  if (st == nullptr) {
    xkb_keymap_unref(km);
    return base::Error("x11: xkb_x11_state_new_from_device failed");
  }
  xkb_->SetKeymap(km, st);
  return {};
}

void x11Window::Configure(std::span<const Option> opts) {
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
          XResizeWindow(x_, xw_, unsigned(std::max(cnf.Size.X, 1)), unsigned(std::max(cnf.Size.Y, 1)));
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
        XResizeWindow(x_, xw_, unsigned(std::max(cnf.Size.X, 1)), unsigned(std::max(cnf.Size.Y, 1)));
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
  char* list[] = {const_cast<char*>(title.c_str())};
  XTextProperty name{};
  if (Xutf8TextListToTextProperty(x_, list, 1, XStdICCTextStyle, &name) >= Success) {
    XSetWMName(x_, xw_, &name);
    if (name.value != nullptr) XFree(name.value);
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

void x11Window::setWindowIcon() {
  // _NET_WM_ICON: width, height, then ARGB pixels row by row, each value in
  // a C long as Xlib's format-32 convention wants.
  std::vector<long> data;
  for (const auto& img : windowIcons()) {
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
  if (x_ == nullptr) return;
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
    Atom protocols = XInternAtom(x_, "WM_PROTOCOLS", True);
    sendClientMessage(xw_, xw_, protocols, {long(atoms_.evDelWindow), 0, 0, 0, 0}, NoEventMask);
  }
}

void x11Window::startMoveDrag(int xRoot, int yRoot) {
  XUngrabPointer(x_, CurrentTime);
  XFlush(x_);
  // _NET_WM_MOVERESIZE: pointer position, direction 8 (move), button 1,
  // source indication.
  sendClientMessage(DefaultRootWindow(x_), xw_, atoms_.wmMoveResize, {xRoot, yRoot, 8, 1, 0},
                    kRootMessageMask);
  XFlush(x_);
}

void x11Window::SetCursor(pointer::Cursor c) {
  if (x_ == nullptr) return;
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

app::Event x11Window::Event() {
  for (;;) {
    if (auto e = w_.nextEvent()) return std::move(*e);
    dispatch();
  }
}

void x11Window::Frame(op::Ops& ops) { w_.ProcessFrame(ops); }

void x11Window::Invalidate() {
  (void)wakeups_.TrySend(true);
  char b = 0;
  if (::write(notifyWrite_.get(), &b, 1) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    base::Fatalf("failed to write to pipe: %s", std::strerror(errno));
  }
}

void x11Window::dispatch() {
  if (x_ == nullptr) {
    (void)wakeups_.Receive();
    w_.Invalidate();
    return;
  }
  if (wakeups_.TryReceive()) w_.Invalidate();
  bool sync = handleEvents();
  if (x_ == nullptr) return;
  if (!sync && !animating_) {
    pollfd fds[2] = {{ConnectionNumber(x_), POLLIN | POLLERR, 0},
                     {notifyRead_.get(), POLLIN | POLLERR, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) base::Fatalf("x11 loop: poll failed: %s", std::strerror(errno));
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      sync = handleEvents();
      if (x_ == nullptr) return;
    }
  }
  for (;;) {
    ssize_t r = ::read(notifyRead_.get(), buf_, sizeof buf_);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      base::Fatalf("x11 loop: read from notify pipe failed: %s", std::strerror(errno));
    }
    break;
  }
  if ((animating_ || sync) && config_.Size.X != 0 && config_.Size.Y != 0) {
    frameEvent e;
    e.FrameEvent.Now = std::chrono::steady_clock::now();
    e.FrameEvent.Metric = metric_;
    e.FrameEvent.Size = config_.Size;
    e.Sync = sync;
    w_.ProcessEvent(std::move(e));
  }
}

bool x11Window::handleEvents() {
  bool sync = false;
  while (x_ != nullptr && XPending(x_) != 0) {
    XEvent ev;
    XNextEvent(x_, &ev);
    if (XFilterEvent(&ev, None)) continue;
    sync = handleEvent(ev, sync);
    if (gone_) {
      // Destroyed by another client: nothing may be asked of it any more.
      {
        std::lock_guard l(liveMu);
        xw_ = 0;
      }
      shutdown(base::Error("x11: the window was destroyed by another client"));
      return false;
    }
  }
  return sync;
}

bool x11Window::handleEvent(XEvent& ev, bool sync) {
  switch (ev.type) {
    case KeyPress:
    case KeyRelease: {
      auto state = ev.type == KeyPress ? key::Press : key::Release;
      for (xkb::Event& e : xkb_->DispatchKey(ev.xkey.keycode, state)) {
        if (auto* edit = std::get_if<key::EditEvent>(&e)) {
          w_.EditorInsert(edit->Text);
        } else {
          w_.ProcessEvent(input::Event(std::get<key::Event>(e)));
        }
      }
      break;
    }
    case ButtonPress:
    case ButtonRelease:
      handleButton(ev.xbutton, ev.type == ButtonPress);
      break;
    case MotionNotify:
      handleMotion(pointer::Move, ev.xmotion.x, ev.xmotion.y, ev.xmotion.time);
      break;
    case EnterNotify:
    case LeaveNotify:
      // Into or out of a child of ours is no crossing of the window.
      if (ev.xcrossing.detail == NotifyInferior) break;
      // The entry shows hover at once, without waiting for a motion; the
      // exit (also to a grab, as a window-manager move takes the pointer)
      // ends it.
      handleMotion(ev.type == EnterNotify ? pointer::Move : pointer::Leave, ev.xcrossing.x,
                   ev.xcrossing.y, ev.xcrossing.time);
      break;
    case FocusIn:
    case FocusOut:
      config_.Focused = ev.type == FocusIn;
      w_.ProcessEvent(app::Event(ConfigEvent{config_}));
      break;
    case Expose:
      sync = ev.xexpose.count == 0;
      break;
    case ConfigureNotify:
      if (ev.xconfigure.width != config_.Size.X || ev.xconfigure.height != config_.Size.Y) {
        config_.Size = {ev.xconfigure.width, ev.xconfigure.height};
        w_.ProcessEvent(app::Event(ConfigEvent{config_}));
      }
      break;
    case DestroyNotify:
      if (ev.xdestroywindow.window == xw_) gone_ = true;
      break;
    case MapNotify:
      // The window manager mapped the window again: whoever restored it (the
      // user from a task bar), it is no longer minimised, so that a later
      // minimise request is not taken for the current mode and skipped.
      if (config_.Mode == WindowMode::Minimized) {
        config_.Mode = WindowMode::Windowed;
        w_.ProcessEvent(app::Event(ConfigEvent{config_}));
      }
      break;
    case SelectionRequest:
      handleSelectionRequest(ev.xselectionrequest);
      break;
    case SelectionNotify:
      if (ev.xselection.selection == atoms_.xdndSelection) {
        handleXdndSelection(ev.xselection);
      } else if (ev.xselection.selection == atoms_.clipboard) {
        handleClipboardNotify(ev.xselection);
      }
      break;
    case PropertyNotify:
      handlePropertyNotify(ev.xproperty);
      break;
    case ClientMessage: {
      const XClientMessageEvent& cm = ev.xclient;
      if (cm.message_type == atoms_.xdndEnter) {
        handleXdndEnter(cm);
      } else if (cm.message_type == atoms_.xdndPosition) {
        handleXdndPosition();
      } else if (cm.message_type == atoms_.xdndLeave) {
        dnd_.source = 0;
        dnd_.accept = false;
      } else if (cm.message_type == atoms_.xdndDrop) {
        handleXdndDrop(cm);
      } else if (Atom(cm.data.l[0]) == atoms_.evDelWindow) {
        shutdown({});
        return false;
      }
      break;
    }
    default:
      if (ev.type == xkbEventBase_) {
        const auto& xe = reinterpret_cast<const XkbEvent&>(ev);
        switch (xe.any.xkb_type) {
          case XkbNewKeyboardNotify:
          case XkbMapNotify:
            if (base::Error err = updateXkbKeymap()) base::Fatal(err.Message());
            break;
          case XkbStateNotify:
            xkb_->UpdateMask(uint32_t(xe.state.base_mods), uint32_t(xe.state.latched_mods),
                             uint32_t(xe.state.locked_mods), uint32_t(xe.state.base_group),
                             uint32_t(xe.state.latched_group), uint32_t(xe.state.locked_group));
            break;
        }
      }
      break;
  }
  return sync;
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
  pointer::Event e;
  e.Kind = press ? pointer::Press : pointer::Release;
  e.Source = pointer::Mouse;
  e.Position = {float(ev.x), float(ev.y)};
  e.Time = std::chrono::milliseconds(ev.time);
  e.Modifiers = xkb_->Modifiers();
  pointer::Buttons btn{};
  bool onlyShift = e.Modifiers == key::ModShift;
  switch (ev.button) {
    case Button1: btn = pointer::ButtonPrimary; break;
    case Button2: btn = pointer::ButtonTertiary; break;
    case Button3: btn = pointer::ButtonSecondary; break;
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
      return;
  }
  if (press) {
    pointerBtns_ |= btn;
  } else {
    pointerBtns_ &= ~btn;
  }
  e.Buttons = pointerBtns_;
  bool handedOver = false;
  if (press && ev.button == Button1) {
    std::optional<system::Action> a = w_.ActionAt(e.Position);
    if (a && *a == system::ActionMove) {
      startMoveDrag(ev.x_root, ev.y_root);
      handedOver = true;
    }
  }
  w_.ProcessEvent(input::Event(e));
  if (handedOver) {
    // The window manager moves the window and takes the release: the press
    // ends here, or the router would hold the pointer pressed and give the
    // next click to the handlers of this one.
    pointerBtns_ &= ~btn;
    pointer::Event cancel;
    cancel.Kind = pointer::Cancel;
    cancel.Source = pointer::Mouse;
    cancel.Position = e.Position;
    cancel.Time = e.Time;
    w_.ProcessEvent(input::Event(cancel));
  }
}

void x11Window::shutdown(base::Error err) {
  w_.ProcessEvent(app::Event(X11ViewEvent{}));
  w_.ProcessEvent(app::Event(DestroyEvent{std::move(err)}));
  destroy();
}

void x11Window::destroy() {
  notifyWrite_.reset();
  notifyRead_.reset();
  if (xkb_) xkb_->Destroy();
  if (x_ != nullptr) {
    if (xw_ != 0) XDestroyWindow(x_, xw_);
    XCloseDisplay(x_);
  }
  // Under the lock: the error handler of another display reads both.
  std::lock_guard l(liveMu);
  xw_ = 0;
  x_ = nullptr;
}

}  // namespace toolkit::app::internal

namespace toolkit::app {

void SetWindowIcon(std::vector<std::shared_ptr<image::RGBA>> images) {
  auto& icons = internal::windowIcons();
  icons.clear();
  for (auto& img : images) {
    if (img) icons.push_back(std::move(img));
  }
}

}  // namespace toolkit::app
