// Test support for the X11 window: a private X server per test process, a
// small window manager that records the client messages it is sent, an XDND
// drag source, and property readers.
#pragma once

#include <string>
#include <utility>
#include <thread>
#include <vector>
#include <mutex>
#include <atomic>
#include <functional>

#include "base/fd.h"
#include "base/testing.h"

#include <X11/Xlib.h>

namespace toolkit::app::testing {

// An Xvfb of this process's own, on a display number it picks itself; DISPLAY
// names it for as long as it runs.
class PrivateXServer {
 public:
  PrivateXServer();
  ~PrivateXServer();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Kills the server at once (SIGKILL), as a session's end takes it away
  // under its clients, and reaps it.
  void Kill();

 private:
  int pid_ = -1;
  std::string display_;
};

// The server of this test process: started by the first call (before the
// test starts threads), ended when the process exits.
PrivateXServer& SharedXServer();

// A client message as the window manager received it.
struct Message {
  std::string type;
  ::Window window = 0;
  long data[5] = {};
};

// A window manager for tests: it maps windows that ask to be mapped, grants
// configure requests, iconifies (unmaps) windows that ask for IconicState,
// and records every client message sent to the root window. A move request
// (_NET_WM_MOVERESIZE) made while the first button is down grabs the
// pointer until that button is released, as a real window manager's move
// does; made with takesMoves false, it stands for a manager too slow to take
// the pointer before the button comes up, and only records the request.
class FakeWM {
 public:
  explicit FakeWM(bool takesMoves = true);
  ~FakeWM();
  std::vector<Message> messages();
  // Waits until count messages of the type have arrived (at most 5 s on a
  // quiet machine); the failure names them.
  ::testing::AssertionResult waitFor(const std::string& type, size_t count = 1);
  // Maps the window again, as a restore from a task bar does.
  void restore(::Window w);
  // Whether the manager holds the pointer for a move.
  bool grabbed() const { return grabbed_; }

 private:
  void loop();
  Display* d_ = nullptr;
  // The stop pipe: the destructor writes a byte, the loop polls for it.
  base::UniqueFd stopRead_, stopWrite_;
  std::mutex mu_;
  std::vector<Message> messages_;
  std::atomic<bool> grabbed_{false};
  bool takesMoves_ = true;
  std::thread thread_;
};

// A drag source (XDND version 5) on a connection of its own: offers types,
// drops on the target window and serves the dropped list.
class DragSource {
 public:
  explicit DragSource(::Window target);
  ~DragSource();
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // The whole exchange, with the pointer at (x, y) of the target; returns the
  // XdndFinished words 1 and 2, or {-1, -1} when an answer does not come
  // within 10 s on a quiet machine. More than three types travel in XdndTypeList.
  std::pair<long, long> Drop(const std::vector<std::string>& types, const std::string& list,
                             int x = 10, int y = 10);
  // A drop whose data the source then refuses to convert.
  std::pair<long, long> DropAndRefuse(const std::vector<std::string>& types);

  // Announces a drag from a window that no longer exists.
  void EnterFromAGoneWindow();

 private:
  Atom A(const char* name);
  void send(const char* type, const long (&data)[5]);
  // Waits for a client message of the type, serving selection requests with
  // list meanwhile (refusing them without one); its words 1 and 2.
  std::pair<long, long> wait(const char* type, const std::string* list);

  Display* d_ = nullptr;
  ::Window me_ = 0;
  ::Window target_ = 0;
};

// The property's items (of format 32 as longs, of format 8 as bytes).
std::vector<long> Property32(Display* d, ::Window w, const char* name);
std::string Property8(Display* d, ::Window w, const char* name);

// Runs a command with DISPLAY set; its exit status.
int Run(const std::string& cmd);
// Runs a shell command; what it wrote on standard output.
std::string Output(const std::string& cmd);

// A program started in the background (an X client serving the clipboard,
// say), its standard input read from a file and its output discarded. The
// destructor ends it (SIGTERM) and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

}  // namespace toolkit::app::testing
