// The X11 window driver's creation, its event loop and its end: the
// connection and its error handlers, the window and its atoms, the wake-ups,
// the dispatch of X events to the input (x11_input.cc), the window manager's
// side (x11_wm.cc), the clipboard (x11_clipboard.cc) and XDND (x11_xdnd.cc).
#include "toolkit/app/x11_window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "toolkit/app/x11_error.h"

namespace toolkit::app::internal {

namespace {

constexpr unsigned kCoreKeyboard = XkbUseCoreKbd;  // 0x100
constexpr unsigned long kXkbEvents =
    XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;  // 7

// The windows alive in this process, for the error handler, which Xlib may
// call on any thread that talks to a display.
std::mutex liveMu;
std::vector<x11Window*> live;

// The displays whose connection broke, never closed (see destroy). Used on
// the windows' loop threads, under liveMu.
std::vector<Display*>& brokenDisplays() {
  static std::vector<Display*> displays;
  return displays;
}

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

// The process's X error handlers are the driver's while any of its windows
// lives, from New's first request to the window's end (Xlib's own would
// end the process at the first error), and the handlers found when the
// first window came are put back once the last has gone, as GLFW does
// around its requests. The windows' displays are closed by then, and
// XCloseDisplay waits for the server's answers: no error of theirs comes
// after. Under liveMu.
int handlerHolders = 0;
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

void holdHandlers() {
  std::lock_guard l(liveMu);
  if (handlerHolders++ > 0) return;
  previousErrorHandler = XSetErrorHandler(onXError);
  previousIOErrorHandler = XSetIOErrorHandler(onIOError);
}

void releaseHandlers() {
  std::lock_guard l(liveMu);
  if (--handlerHolders > 0) return;
  XSetErrorHandler(previousErrorHandler);
  XSetIOErrorHandler(previousIOErrorHandler);
}

std::string appID() {
  // The base name of the program, as the class hint of the window.
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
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
  holdHandlers();
  xw->holdsHandlers_ = true;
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

bool x11Window::serverGone() const {
  if (!connected()) return true;
  pollfd p{ConnectionNumber(x_), 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool x11Window::NoteBadWindow(const XErrorEvent& e) {
  const ::Window w = ::Window(e.resourceid);
  if (e.error_code != BadWindow || w == 0 || (w != xw_ && w != destroyedXw_)) return false;
  gone_ = true;
  return true;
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
  pokeNotifyPipe();
}

void x11Window::AttachTransientOf(int pid) {
  transientAsked_.store(std::max(pid, 0));
  // Only the loop's wait ends: no frame needs drawing for it.
  pokeNotifyPipe();
}

void x11Window::pokeNotifyPipe() {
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
  // Before the wait below, which a later request's byte then ends.
  takeTransientRequest();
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
  // The root's own events and those of its children (selected only while a
  // process's windows are watched) are no news of this window. Client
  // messages name the window they are about, whichever they were sent to;
  // in extension events the field may hold anything.
  if (ev.type < GenericEvent && ev.type != ClientMessage &&
      ev.xany.window == DefaultRootWindow(x_)) {
    handleRootEvent(ev);
    return sync;
  }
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
      handleMotionNotify(ev.xmotion);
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
  } else if (cm.message_type == atoms_.wmProtocols && cm.format == 32 && cm.window == xw_ &&
             Atom(cm.data.l[0]) == atoms_.evDelWindow) {
    // ICCCM 4.2.8.1: WM_DELETE_WINDOW comes as a WM_PROTOCOLS message about
    // this window; the atom in the first word of any other message is no
    // close, nor is one about another window (the messages other clients
    // send the root reach this one while it watches the root).
    shutdown({});
    return true;
  }
  return false;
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
  if (x_ != nullptr && lost_) {
    // A broken connection is not closed: once the exit handler has returned
    // Xlib refuses every request on the display, each with a line on
    // standard error, and XCloseDisplay makes three of its own (the default
    // GC's release and two syncs). The display is kept, with its memory and
    // its socket, for the rest of the process; the server holds nothing of
    // it any more.
    std::lock_guard l(liveMu);
    brokenDisplays().push_back(x_);
  } else if (x_ != nullptr) {
    if (xw_ != 0) XDestroyWindow(x_, xw_);
    XCloseDisplay(x_);
  }
  {
    // Under the lock: the error handler of another display reads both.
    std::lock_guard l(liveMu);
    xw_ = 0;
    x_ = nullptr;
  }
  if (holdsHandlers_) releaseHandlers();
  holdsHandlers_ = false;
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
