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

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "toolkit/app/x11_error.h"
#include "toolkit/app/x11_property.h"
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

// How far the pointer must move, with the first button held, from a press
// on the move area before the move goes to the window manager: GTK's
// default drag threshold, 8 px at scale 1. Closer, it is still a click.
constexpr float kMoveDragThresholdDp = 8;

// _NET_WM_MOVERESIZE directions (EWMH 1.5).
constexpr long kMoveResizeMove = 8, kMoveResizeCancel = 11;

// The windows alive in this process, for the error handler, which Xlib may
// call on any thread that talks to a display.
std::mutex liveMu;
std::vector<x11Window*> live;

// The process-wide X error handler (Xlib's own would end the process). An
// error that a trap expects is the trap's. A BadWindow for one of our own
// windows means another client destroyed it: that window is marked gone,
// and its loop ends it. Anything else is logged, and counted when it came on
// a window's connection: a mistake of ours.
int onXError(Display* d, XErrorEvent* e) {
  if (xErrorTrap::Take(d, *e)) return 0;
  bool ours = false;
  {
    std::lock_guard l(liveMu);
    for (x11Window* w : live) {
      if (w->display() != d) continue;
      if (w->NoteBadWindow(*e)) return 0;
      ours = true;
    }
  }
  logXError(d, *e, ours);
  return 0;
}

// The process-wide I/O error handler: a connection broke. For a window's
// display its exit handler (connectionLost) takes over and the window's loop
// ends; any other connection of the process ends it as Xlib's own handler
// would, after one line.
int onIOError(Display* d) {
  bool ours = false;
  {
    std::lock_guard l(liveMu);
    for (x11Window* w : live) ours = ours || w->display() == d;
  }
  if (!ours) base::Logf("x11: connection to the X server %s lost", DisplayString(d));
  return 0;
}

std::string appID() {
  // The base name of the program, as the class hint of the window.
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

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
  std::unique_ptr<x11Window> xw(new x11Window(w));
  if (base::Error err = xw->openNotifyPipe()) return err;
  if (base::Error err = initXlib()) return err;
  if (base::Error err = xw->openDisplay()) return err;
  // Loaded before the window is handed over, so that a failure leaves
  // nothing registered.
  if (base::Error err = xw->loadKeyboard()) return err;
  xw->createWindow(opts);
  xw->internAtoms();
  xw->setProtocols();
  xw->setBorderless(true);
  // Taken now, written once the first frame is up (see writeIcons): the
  // window manager takes a change of the icons at any time, and the window's
  // largest property (some 360 kB) costs over a millisecond of the server's
  // and this thread's time on the way to the first frame.
  xw->icons_ = windowIcons();
  XMapWindow(xw->x_, xw->xw_);
  // The window manager's work on the map overlaps the GPU start-up, the
  // longest step before the first frame.
  XFlush(xw->x_);
  xw->prepareContext();
  handOver(std::move(xw), opts);
  return {};
}

base::Error x11Window::initXlib() {
  static base::Error threadsErr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (XInitThreads() == 0) {
      threadsErr = base::Error("x11: threads init failed");
      return;
    }
    XrmInitialize();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
  });
  return threadsErr;
}

base::Error x11Window::openNotifyPipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return base::Wrap("NewX11Window: failed to create pipe", base::OsError(errno));
  }
  notifyRead_.reset(fds[0]);
  notifyWrite_.reset(fds[1]);
  return {};
}

base::Error x11Window::openDisplay() {
  x_ = XOpenDisplay(nullptr);
  if (x_ == nullptr) return base::Error("x11: cannot connect to the X server");
  // Without this, Xlib ends the process when the connection breaks (the
  // session ends, the server is killed); returning from it, the broken
  // display's calls do nothing, and the loop ends the window.
  XSetIOErrorExitHandler(x_, connectionLost, this);
  int opcode = 0, errorBase = 0, major = 1, minor = 0;
  if (!XkbQueryExtension(x_, &opcode, &xkbEventBase_, &errorBase, &major, &minor)) {
    return base::Error("x11: XkbQueryExtension failed");
  }
  if (!XkbSelectEvents(x_, kCoreKeyboard, kXkbEvents, kXkbEvents)) {
    return base::Error("x11: XkbSelectEvents failed");
  }
  return {};
}

base::Error x11Window::loadKeyboard() {
  // The compose table comes later (see readCompose).
  auto kb = xkb::Context::New(false);
  if (!kb.ok()) return base::Wrap("x11", kb.error());
  xkb_.emplace(std::move(kb).value());
  return updateXkbKeymap();
}

void x11Window::createWindow(std::span<const Option> opts) {
  float scale = uiScaleFromResources(XResourceManagerString(x_));
  metric_ = unit::Metric{.PxPerDp = scale, .PxPerSp = scale};
  Config cnf;
  for (const auto& o : opts) o(metric_, cnf);
  image::Point size = cnf.Size;
  if (size.X <= 0) size.X = 1;
  if (size.Y <= 0) size.Y = 1;

  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;
  attrs.override_redirect = False;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | ExposureMask | StructureNotifyMask | FocusChangeMask |
                     PropertyChangeMask | EnterWindowMask | LeaveWindowMask;
  xw_ = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, unsigned(size.X), unsigned(size.Y), 0,
                      CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixmap | CWOverrideRedirect | CWEventMask, &attrs);
  config_.Size = cnf.Size;

  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(x_, xw_, &hints);
  std::string id = appID();
  XClassHint classHint{id.data(), id.data()};
  XSetClassHint(x_, xw_, &classHint);
}

void x11Window::internAtoms() {
  static const char* const kNames[] = {
#define TOOLKIT_APP_X11_ATOM_NAME(field, name) name,
      TOOLKIT_APP_X11_ATOMS(TOOLKIT_APP_X11_ATOM_NAME)
#undef TOOLKIT_APP_X11_ATOM_NAME
  };
  Atom values[std::size(kNames)] = {};
  XInternAtoms(x_, const_cast<char**>(kNames), int(std::size(kNames)), False, values);
  const Atom* next = values;
#define TOOLKIT_APP_X11_ATOM_SET(field, name) atoms_.field = *next++;
  TOOLKIT_APP_X11_ATOMS(TOOLKIT_APP_X11_ATOM_SET)
#undef TOOLKIT_APP_X11_ATOM_SET
}

void x11Window::setProtocols() {
  // A drop target of XDND version 5; WM_DELETE_WINDOW asks before a close.
  long version = 5;
  XChangeProperty(x_, xw_, atoms_.xdndAware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  XSetWMProtocols(x_, xw_, &atoms_.evDelWindow, 1);
}

void x11Window::handOver(std::unique_ptr<x11Window> xw, std::span<const Option> opts) {
  x11Window* raw = xw.get();
  {
    std::lock_guard l(liveMu);
    live.push_back(raw);
  }
  callbacks w = raw->w_;
  w.SetDriver(std::move(xw));
  raw->Configure(opts);
  w.ProcessEvent(app::Event(X11ViewEvent{.Display = raw->x_, .Window = raw->xw_}));
}

x11Window::~x11Window() {
  destroy();
  std::lock_guard l(liveMu);
  std::erase(live, this);
}

void x11Window::connectionLost(Display*, void* w) { static_cast<x11Window*>(w)->lost_ = true; }

bool x11Window::NoteBadWindow(const XErrorEvent& e) {
  const ::Window w = ::Window(e.resourceid);
  if (e.error_code != BadWindow || w == 0 || (w != xw_ && w != destroyedXw_)) return false;
  gone_ = true;
  return true;
}

namespace {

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

int x11Window::AttachTransient(int pid) {
  if (!connected() || xw_ == 0 || pid <= 0) return 0;
  const ::Window root = DefaultRootWindow(x_);
  // The managed client windows (EWMH _NET_CLIENT_LIST); without a window
  // manager that keeps the list, the top-level windows themselves.
  std::vector<::Window> clients;
  if (auto p = readProperty(x_, root, atoms_.netClientList, kWholeProperty, XA_WINDOW);
      p && p->format == 32 && !p->values.empty()) {
    for (long v : p->values) clients.push_back(::Window(v));
  } else {
    ::Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(x_, root, &r, &parent, &children, &n)) clients.assign(children, children + n);
    if (children != nullptr) XFree(children);
  }
  // Any of them may go while it is looked at: its requests fail.
  xErrorTrap trap(x_);
  // A client names its process in _NET_WM_PID (EWMH); GTK and Qt do.
  int attached = 0;
  for (::Window w : clients) {
    if (w == xw_) continue;
    auto p = readProperty(x_, w, atoms_.netWmPid, 1, atoms_.cardinal);
    if (!p || p->format != 32 || p->values.empty() || p->values[0] != pid) continue;
    ::Window owner = 0;
    if (!XGetTransientForHint(x_, w, &owner) || owner != xw_) {
      // Set on a window that is mapped already: window managers follow
      // changes of the property, as they must for a client that sets it
      // late itself.
      XSetTransientForHint(x_, w, xw_);
    }
    attached++;
  }
  if (attached > 0) XFlush(x_);
  return attached;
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

app::Event x11Window::Event() {
  for (;;) {
    if (auto e = w_.nextEvent()) return std::move(*e);
    dispatch();
  }
}

void x11Window::Frame(op::Ops& ops) {
  w_.ProcessFrame(ops);
  framed_ = true;
}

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
  // The first turn after the first frame.
  if (framed_) {
    writeIcons();
    readCompose();
  }
  // A wake-up taken now leaves the window an event to hand out: the loop goes
  // back for it instead of waiting. (Its pipe byte may be drained already,
  // and until the window is idle again it posts no further wake-up.)
  bool woken = wakeups_.TryReceive().has_value();
  if (woken) w_.Invalidate();
  bool sync = handleEvents();
  if (x_ == nullptr) return;
  if (!sync && !animating_ && !woken) {
    // A window that is not drawn soon (one that starts minimised) has its
    // icons before it waits.
    writeIcons();
    sync = waitAndHandleEvents();
    if (x_ == nullptr) return;
  }
  drainNotifyPipe();
  if ((animating_ || sync) && config_.Size.X != 0 && config_.Size.Y != 0) requestFrame(sync);
}

bool x11Window::waitAndHandleEvents() {
  pollfd fds[2] = {{ConnectionNumber(x_), POLLIN | POLLERR, 0},
                   {notifyRead_.get(), POLLIN | POLLERR, 0}};
  int n = ::poll(fds, 2, -1);
  if (n < 0 && errno != EINTR) base::Fatalf("x11 loop: poll failed: %s", std::strerror(errno));
  // A broken connection reports a hang-up: the reading finds it.
  if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return handleEvents();
  return false;
}

void x11Window::drainNotifyPipe() {
  for (;;) {
    ssize_t r = ::read(notifyRead_.get(), buf_, sizeof buf_);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      base::Fatalf("x11 loop: read from notify pipe failed: %s", std::strerror(errno));
    }
    break;
  }
}

void x11Window::requestFrame(bool sync) {
  frameEvent e;
  e.FrameEvent.Now = std::chrono::steady_clock::now();
  e.FrameEvent.Metric = metric_;
  e.FrameEvent.Size = config_.Size;
  e.Sync = sync;
  w_.ProcessEvent(std::move(e));
}

bool x11Window::handleEvents() {
  bool sync = false;
  while (x_ != nullptr && XPending(x_) != 0) {
    XEvent ev;
    XNextEvent(x_, &ev);
    if (XFilterEvent(&ev, None)) continue;
    sync = handleEvent(ev, sync);
    if (lost_) break;
    if (gone_) {
      // Destroyed by another client: nothing may be asked of it any more.
      {
        std::lock_guard l(liveMu);
        destroyedXw_ = std::exchange(xw_, 0);
      }
      shutdown(base::Error("x11: the window was destroyed by another client"));
      return false;
    }
  }
  if (lost_ && x_ != nullptr) {
    shutdown(base::Error("x11: connection to the X server lost"));
    return false;
  }
  return sync;
}

bool x11Window::handleEvent(XEvent& ev, bool sync) {
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      handleKey(ev.xkey, ev.type == KeyPress);
      break;
    case ButtonPress:
    case ButtonRelease:
      handleButton(ev.xbutton, ev.type == ButtonPress);
      break;
    case MotionNotify:
      handleMotion(pointer::Move, ev.xmotion.x, ev.xmotion.y, ev.xmotion.time);
      if (startsMove(ev.xmotion)) cancelPress(movePress_.press, pointer::ButtonPrimary);
      break;
    case EnterNotify:
    case LeaveNotify:
      handleCrossing(ev.xcrossing, ev.type == EnterNotify);
      break;
    case FocusIn:
    case FocusOut:
      handleFocus(ev.type == FocusIn);
      break;
    case Expose:
      sync = ev.xexpose.count == 0;
      break;
    case ConfigureNotify:
      handleConfigure(ev.xconfigure);
      break;
    case DestroyNotify:
      if (ev.xdestroywindow.window == xw_) gone_ = true;
      break;
    case MapNotify:
      handleMap();
      break;
    case SelectionRequest:
      handleSelectionRequest(ev.xselectionrequest);
      break;
    case SelectionNotify:
      handleSelectionNotify(ev.xselection);
      break;
    case PropertyNotify:
      handlePropertyNotify(ev.xproperty);
      break;
    case ClientMessage:
      if (handleClientMessage(ev.xclient)) return false;
      break;
    default:
      if (ev.type == xkbEventBase_) handleXkb(ev);
      break;
  }
  return sync;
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

void x11Window::handleSelectionNotify(const XSelectionEvent& ev) {
  if (ev.selection == atoms_.xdndSelection) {
    handleXdndSelection(ev);
  } else if (ev.selection == atoms_.clipboard) {
    handleClipboardNotify(ev);
  }
}

bool x11Window::handleClientMessage(const XClientMessageEvent& cm) {
  if (cm.message_type == atoms_.xdndEnter) {
    handleXdndEnter(cm);
  } else if (cm.message_type == atoms_.xdndPosition) {
    handleXdndPosition();
  } else if (cm.message_type == atoms_.xdndLeave) {
    dnd_.source = 0;
    dnd_.accept = false;
  } else if (cm.message_type == atoms_.xdndDrop) {
    handleXdndDrop(cm);
  } else if (cm.message_type == atoms_.wmProtocols && cm.format == 32 &&
             Atom(cm.data.l[0]) == atoms_.evDelWindow) {
    // ICCCM 4.2.8.1: WM_DELETE_WINDOW comes as a WM_PROTOCOLS message; the
    // atom in the first word of any other message is no close.
    shutdown({});
    return true;
  }
  return false;
}

void x11Window::handleXkb(const XEvent& xev) {
  const auto& ev = reinterpret_cast<const XkbEvent&>(xev);
  switch (ev.any.xkb_type) {
    case XkbNewKeyboardNotify:
    case XkbMapNotify:
      // A keymap that does not load now (the server went away in between,
      // say) leaves the old one in use: keys go on as before.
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
      movePress_.armed = movePress_.handedOver = false;
      armMove(ev, e);
    } else if (movePress_.handedOver) {
      // The manager took over the release: this one came before its grab,
      // and a move started now would follow the pointer with no button held.
      movePress_.handedOver = false;
      cancelMoveDrag();
      return;
    } else {
      // Released before a drag past the threshold: an ordinary click.
      movePress_.armed = false;
    }
  }
  w_.ProcessEvent(input::Event(e));
}

void x11Window::armMove(const XButtonEvent& ev, const pointer::Event& press) {
  std::optional<system::Action> a = w_.ActionAt(press.Position);
  if (!a || *a != system::ActionMove) return;
  movePress_.armed = true;
  movePress_.xRoot = ev.x_root;
  movePress_.yRoot = ev.y_root;
  movePress_.press = press;
}

bool x11Window::startsMove(const XMotionEvent& ev) {
  if (!movePress_.armed) return false;
  if ((ev.state & Button1Mask) == 0) {
    // The release went elsewhere (another client's grab): no drag follows.
    movePress_.armed = false;
    return false;
  }
  const float threshold = kMoveDragThresholdDp * (metric_.PxPerDp > 0 ? metric_.PxPerDp : 1);
  const int dx = ev.x_root - movePress_.xRoot, dy = ev.y_root - movePress_.yRoot;
  if (float(std::abs(dx)) <= threshold && float(std::abs(dy)) <= threshold) return false;
  movePress_.armed = false;
  movePress_.handedOver = true;
  // From the press: the manager moves the window by the pointer's whole
  // travel, so the part within the threshold is not lost.
  startMoveDrag(movePress_.xRoot, movePress_.yRoot);
  return true;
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

void x11Window::shutdown(base::Error err) {
  w_.ProcessEvent(app::Event(X11ViewEvent{}));
  w_.ProcessEvent(app::Event(DestroyEvent{std::move(err)}));
  destroy();
}

void x11Window::destroy() {
  // Before the display it draws on.
  prepared_.reset();
  compose_.reset();
  notifyWrite_.reset();
  notifyRead_.reset();
  if (xkb_) xkb_->Destroy();
  if (x_ != nullptr) {
    // NOTE: a broken connection is still closed, to free it: Xlib (1.8)
    // sends nothing on a display it has marked broken, the close included.
    if (xw_ != 0 && !lost_) XDestroyWindow(x_, xw_);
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
