/*
 * Starts a private Xvfb for the test process, points DISPLAY at it, and provides clients that
 * connect to that display through XOpenDisplay(nullptr). FakeWM runs its event loop on its own
 * thread and records root-window client messages under a mutex for the test thread to read.
 * DragSource drives an XDND exchange synchronously on its own connection. Every connection-owning
 * class closes its connection in its destructor, and FakeWM first stops its thread through a pipe.
 * SharedXServer must have set DISPLAY before any of these clients is built.
 */
#include "toolkit/app/x11_testing.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "toolkit/app/x11_property.h"

namespace toolkit::app::testing {

namespace {

// What the property readers read at most: 4 MiB.
constexpr long kPropertyUnits = 1 << 20;

}  // namespace

// If the pipe, the fork or the display-number read fails, display_ stays empty and ok() is false;
// a started server is still killed by the destructor.
PrivateXServer::PrivateXServer() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // The child inherits the write end under the same number, so that number, as text, tells Xvfb
  // which descriptor to write its display number to.
  std::string fd = std::to_string(writeEnd.get());
  // Forked before the test starts threads; the server ends with this
  // process, however it ends.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    readEnd.reset();
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The server holds the writing end now: its exit ends the reads below.
  writeEnd.reset();
  // The write end has already been closed on both paths, so a failed fork leaks no descriptor.
  if (pid < 0) return;
  pid_ = pid;
  // The server writes its display number once it takes clients: 10 s on a
  // quiet machine, longer on a loaded one.
  std::string num;
  pollfd p{readEnd.get(), POLLIN, 0};
  // Reads one byte at a time until a newline, end of file, an error or the deadline. For example,
  // "1\n" from the server gives num "1" and display ":1". The 100 ms poll lets the deadline be
  // checked even when nothing arrives.
  for (const base::testing::Deadline deadline(std::chrono::seconds(10)); !deadline.Expired();) {
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char c;
    // A read of 0 means every write end is closed, that is, the server exited before answering.
    if (::read(readEnd.get(), &c, 1) != 1 || c == '\n') break;
    num += c;
  }
  // With no number read, DISPLAY is left as it was.
  if (num.empty()) return;
  display_ = ":" + num;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

PrivateXServer::~PrivateXServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PrivateXServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Clearing pid_ stops the destructor from signalling a process that has already been reaped.
  pid_ = -1;
}

PrivateXServer& SharedXServer() {
  // A function-local static is built once, on the first call, and destroyed at process exit, where
  // the destructor terminates the server.
  static PrivateXServer server;
  return server;
}

FakeWM::FakeWM(bool takesMoves) : takesMoves_(takesMoves) {
  d_ = XOpenDisplay(nullptr);
  if (d_ == nullptr) return;
  // SubstructureRedirectMask on the root makes this connection the window manager, so other
  // clients' map and configure requests on top-level windows arrive here as MapRequest and
  // ConfigureRequest.
  XSelectInput(d_, DefaultRootWindow(d_), SubstructureRedirectMask | SubstructureNotifyMask);
  // Syncing puts the redirect into effect before the constructor returns and before a test creates
  // windows. If the pipe then fails, no thread starts and the destructor only closes the display.
  XSync(d_, False);
  int fds[2];
  if (::pipe(fds) != 0) return;
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
  thread_ = std::thread([this] { loop(); });
}

FakeWM::~FakeWM() {
  if (thread_.joinable()) {
    char b = 0;
    (void)::write(stopWrite_.get(), &b, 1);
    thread_.join();
  }
  if (d_ != nullptr) XCloseDisplay(d_);
}

void FakeWM::loop() {
  for (;;) {
    // Queued events are drained first because Xlib may already hold events in its queue that a
    // poll on the socket would not report.
    while (XPending(d_) != 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MapRequest) {
        XMapWindow(d_, ev.xmaprequest.window);
      } else if (ev.type == ConfigureRequest) {
        const XConfigureRequestEvent& r = ev.xconfigurerequest;
        // Fields follow XWindowChanges order (x, y, width, height, border_width, sibling,
        // stack_mode). The request's value_mask picks which apply, so exactly what was asked is
        // granted.
        XWindowChanges ch{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
        XConfigureWindow(d_, r.window, unsigned(r.value_mask), &ch);
      } else if (ev.type == ButtonRelease && grabbed_) {
        XUngrabPointer(d_, CurrentTime);
        grabbed_ = false;
      } else if (ev.type == ClientMessage) {
        Message m;
        char* name = XGetAtomName(d_, ev.xclient.message_type);
        m.type = name != nullptr ? name : "";
        if (name != nullptr) XFree(name);
        m.window = ev.xclient.window;
        for (int i = 0; i < 5; i++) m.data[i] = ev.xclient.data.l[i];
        // IconicState comes from Xutil.h; unmapping stands in for iconifying.
        if (m.type == "WM_CHANGE_STATE" && m.data[0] == IconicState) XUnmapWindow(d_, m.window);
        if (m.type == "_NET_WM_MOVERESIZE" && takesMoves_) {
          ::Window root, child;
          int rx, ry, wx, wy;
          unsigned mask = 0;
          XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
          // The pointer is grabbed only if button 1 is down when queried. The ButtonReleaseMask
          // grab sends the release to this connection, where the ButtonRelease branch above
          // ungrabs.
          if ((mask & Button1Mask) != 0 &&
              XGrabPointer(d_, DefaultRootWindow(d_), False, ButtonReleaseMask, GrabModeAsync,
                           GrabModeAsync, None, None, CurrentTime) == GrabSuccess) {
            grabbed_ = true;
          }
        }
        // The lock guards messages_ against messages() running on the test thread.
        std::lock_guard l(mu_);
        messages_.push_back(m);
      }
    }
    // Requests issued while handling events are only buffered until this flush, so it must come
    // before blocking in poll.
    XFlush(d_);
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
    // A stop byte ends the loop even when X events are readable at the same time.
    if (fds[1].revents != 0) return;
  }
}

std::vector<Message> FakeWM::messages() {
  std::lock_guard l(mu_);
  // Returns a copy, so callers iterate without holding the lock.
  return messages_;
}

::testing::AssertionResult FakeWM::waitFor(const std::string& type, size_t count) {
  // Recounts every 10 ms for up to 5 s. With count 2 it passes once two messages of that type are
  // recorded, whatever other types came between.
  return base::testing::WaitUntil(
      [&] {
        size_t n = 0;
        for (const Message& m : messages()) n += m.type == type;
        return n >= count;
      },
      "the window manager to receive " + std::to_string(count) + " " + type,
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

void FakeWM::restore(::Window w) {
  // From another connection: the manager's own is busy in its thread.
  Display* d = XOpenDisplay(nullptr);
  // XSync returns only after the server has processed the map request.
  XMapWindow(d, w);
  XSync(d, False);
  XCloseDisplay(d);
}

std::vector<long> Property32(Display* d, ::Window w, const char* name) {
  auto p = internal::readProperty(d, w, XInternAtom(d, name, False), kPropertyUnits);
  // A missing property or one of another format both give an empty result.
  if (!p || p->format != 32) return {};
  return std::move(p->values);
}

std::string Property8(Display* d, ::Window w, const char* name) {
  auto p = internal::readProperty(d, w, XInternAtom(d, name, False), kPropertyUnits);
  if (!p || p->format != 8) return {};
  return std::move(p->bytes);
}

// Runs through the shell and returns the raw wait status, so on Linux `exit 1` gives 256.
int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Output(const std::string& cmd) {
  std::string out;
  // Reads until end of file. pclose then reaps the command, and its status is discarded.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdinPath) {
  std::vector<char*> args;
  // The pointers refer into argv's strings, which stay alive through fork and exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = ::open(stdinPath.c_str(), O_RDONLY);
    int devnull = ::open("/dev/null", O_WRONLY);
    // If stdinPath cannot be opened, the child keeps the parent's standard input.
    if (in >= 0) ::dup2(in, 0);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // pid_ is -1 only when fork fails; a failed exec still leaves ok() true, with the child exiting
  // 127.
  pid_ = pid;
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

DragSource::DragSource(::Window target) : target_(target) {
  d_ = XOpenDisplay(nullptr);
  // me_ is an unmapped 1x1 window that serves as the drag source's id and as the XdndSelection
  // owner.
  if (d_ != nullptr) me_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
}

DragSource::~DragSource() {
  if (d_ == nullptr) return;
  if (me_ != 0) XDestroyWindow(d_, me_);
  XCloseDisplay(d_);
}

Atom DragSource::A(const char* name) { return XInternAtom(d_, name, False); }

std::pair<long, long> DragSource::Drop(const std::vector<std::string>& types,
                                       const std::string& list, int x, int y) {
  if (d_ == nullptr) return {-1, -1};
  XSetSelectionOwner(d_, A("XdndSelection"), me_, CurrentTime);
  // Word 1 carries the XDND version (5) in its top byte, and bit 0 says whether more types are
  // listed in XdndTypeList. Words 2 to 4 hold the first three types.
  long enter[5] = {long(me_), 5L << 24, 0, 0, 0};
  if (types.size() > 3) {
    enter[1] |= 1;
    std::vector<Atom> atoms;
    for (const std::string& t : types) atoms.push_back(A(t.c_str()));
    XChangeProperty(d_, me_, A("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
  }
  for (size_t i = 0; i < types.size() && i < 3; i++) enter[2 + i] = long(A(types[i].c_str()));
  send("XdndEnter", enter);
  // x goes in the high 16 bits and y in the low 16 bits: (10, 10) packs to 0xA000A. Word 4
  // requests the copy action.
  send("XdndPosition", {long(me_), 0, (long(x) << 16) | y, CurrentTime, long(A("XdndActionCopy"))});
  // While waiting, selection requests are answered with list. The status words themselves are
  // ignored.
  if (wait("XdndStatus", &list).first < 0) return {-1, -1};
  send("XdndDrop", {long(me_), 0, CurrentTime, 0, 0});
  return wait("XdndFinished", &list);
}

// Sends no XdndTypeList, so only the first three types are offered. Passing nullptr to wait
// answers every conversion request with property None.
std::pair<long, long> DragSource::DropAndRefuse(const std::vector<std::string>& types) {
  if (d_ == nullptr) return {-1, -1};
  XSetSelectionOwner(d_, A("XdndSelection"), me_, CurrentTime);
  long enter[5] = {long(me_), 5L << 24, 0, 0, 0};
  for (size_t i = 0; i < types.size() && i < 3; i++) enter[2 + i] = long(A(types[i].c_str()));
  send("XdndEnter", enter);
  send("XdndPosition", {long(me_), 0, (10L << 16) | 10, CurrentTime, long(A("XdndActionCopy"))});
  if (wait("XdndStatus", nullptr).first < 0) return {-1, -1};
  send("XdndDrop", {long(me_), 0, CurrentTime, 0, 0});
  return wait("XdndFinished", nullptr);
}

void DragSource::EnterFromAGoneWindow() {
  if (d_ == nullptr) return;
  ::Window gone = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
  // The window is destroyed before its id is sent, so the target is told of a drag from a window
  // that no longer exists.
  XDestroyWindow(d_, gone);
  send("XdndEnter", {long(gone), 5L << 24, long(A("text/uri-list")), 0, 0});
  send("XdndPosition", {long(gone), 0, 0, CurrentTime, 0});
  // No reply is awaited; the sync only makes sure both messages have reached the server.
  XSync(d_, False);
}

void DragSource::send(const char* type, const long (&data)[5]) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target_;
  ev.xclient.message_type = A(type);
  ev.xclient.format = 32;
  for (int i = 0; i < 5; i++) ev.xclient.data.l[i] = data[i];
  // With no propagation and an empty event mask, the event goes to the client that created
  // target_. The flush delivers it right away.
  XSendEvent(d_, target_, False, NoEventMask, &ev);
  XFlush(d_);
}

std::pair<long, long> DragSource::wait(const char* type, const std::string* list) {
  const base::testing::Deadline deadline(std::chrono::seconds(10));
  while (!deadline.Expired()) {
    if (XPending(d_) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    XEvent ev;
    XNextEvent(d_, &ev);
    // Events other than this type and SelectionRequest are consumed and dropped.
    if (ev.type == ClientMessage && ev.xclient.message_type == A(type)) {
      return {ev.xclient.data.l[1], ev.xclient.data.l[2]};
    }
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      if (list != nullptr) {
        // Writes list as 8-bit data, typed as whatever target the requestor asked for.
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list->data()), int(list->size()));
      }
      XEvent reply{};
      // The fields are in XSelectionEvent order. A property of None tells the requestor that the
      // conversion was refused.
      reply.xselection = {
          SelectionNotify, 0,           True,     d_,
          r.requestor,     r.selection, r.target, list != nullptr ? r.property : None,
          r.time};
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    }
  }
  return {-1, -1};
}

}  // namespace toolkit::app::testing
