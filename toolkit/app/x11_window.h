// The X11 window driver: creates and maps the window, runs the event loop on
// the UI thread (X events, a wake-up pipe and a wake-up queue, frame
// requests), turns X events into the toolkit's pointer, key, focus,
// configuration and clipboard events, applies options through the window
// manager, performs window actions and takes part in XDND as a drop target.
//
// Everything runs on the UI thread except Invalidate.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/queue.h"
#include "toolkit/app/driver.h"
#include "toolkit/app/internal/xkb/xkb.h"

namespace toolkit::app::internal {
// Named before Xlib's headers, which define None as a macro.
inline constexpr io::pointer::Cursor kCursorNone = io::pointer::Cursor::None;
}  // namespace toolkit::app::internal

// Xlib comes after every toolkit header: its macros (None, Bool, Status,
// True, False) would break their declarations.
#include <X11/Xlib.h>

namespace toolkit::app::internal {

// The UI scale given by the X resources text (the RESOURCE_MANAGER string):
// "Xft.dpi" / 96. A missing, unparsable, non-finite or non-positive value
// gives 1; the result is kept within [0.5, 8] so that a strange resource can
// break neither the window size nor the text sizes.
float uiScaleFromResources(const char* resources);

class x11Window final : public driver {
 public:
  // Creation: see newX11Window.
  static base::Error New(callbacks w, std::span<const Option> opts);
  ~x11Window() override;

  void Configure(std::span<const Option> opts) override;
  void EditorStateChanged(const editorState&, const editorState&) override {}
  app::Event Event() override;
  void Frame(op::Ops& ops) override;
  void Invalidate() override;
  base::Result<std::unique_ptr<context>> NewContext() override;
  void Perform(io::system::Action a) override;
  void ReadClipboard() override;
  void Run(const std::function<void()>& f) override { f(); }
  void SetAnimating(bool anim) override { animating_ = anim; }
  void SetCursor(io::pointer::Cursor c) override;
  void SetInputHint(io::key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(const std::string& mime, std::string data) override;

  // From the X error handler, with the list of live windows locked: a
  // BadWindow error named w on display d.
  void NoteBadWindow(Display* d, ::Window w);

  Display* display() const { return x_; }
  ::Window window() const { return xw_; }

 private:
  // The atoms, interned at creation in this order.
  struct atoms {
    Atom utf8string, plaintext, gtkTextBufferContents, evDelWindow, clipboard, primary,
        clipboardContent, atom, targets, wmName, wmState, wmStateFullscreen, wmActiveWindow,
        wmStateMaximizedHorz, wmStateMaximizedVert, wmMoveResize, motifHints, wmIcon, cardinal,
        xdndAware, xdndEnter, xdndPosition, xdndStatus, xdndDrop, xdndFinished, xdndLeave,
        xdndSelection, xdndActionCopy, xdndTypeURIList, xdndProperty, incr, timestamp,
        textPlain, timeProbe;
  };

  // A selection answer too large for one request, sent in pieces (ICCCM
  // 2.7.2, INCR): the next piece goes out each time the requestor deletes
  // the property.
  struct outgoingTransfer {
    ::Window requestor = 0;
    Atom property = 0, type = 0;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    std::chrono::steady_clock::time_point last;
  };

  x11Window(callbacks w) : w_(w) {}

  base::Error updateXkbKeymap();
  void dispatch();
  // Handles every pending X event; true when a frame must answer an expose.
  // The window may be closed on return (x_ null).
  bool handleEvents();
  bool handleEvent(XEvent& ev, bool sync);
  void handleButton(const XButtonEvent& ev, bool press);
  // A pointer move or leave at window position (x, y).
  void handleMotion(io::pointer::Kind kind, int x, int y, Time time);
  // Clipboard (x11_clipboard.cc).
  void handleSelectionRequest(const XSelectionRequestEvent& req);
  // Writes the answer into the requestor's property; false to refuse.
  bool answerSelection(const XSelectionRequestEvent& req, Atom property);
  void putSelection(::Window requestor, Atom property, Atom type,
                    std::shared_ptr<const std::string> data);
  void handleClipboardNotify(const XSelectionEvent& ev);
  void handlePropertyNotify(const XPropertyEvent& ev);
  void deliverClipboard(std::string text);
  void failClipboardRead();
  // The largest property write that fits in one request, in bytes.
  size_t maxPropertyBytes() const;
  // A server time stamp for now, from a property change on the window.
  Time serverTime();
  void sendClientMessage(::Window to, ::Window win, Atom type, std::array<long, 5> data, long mask);
  void sendWMState(bool add, Atom a, Atom b);
  void raise();
  void setTitle(const std::string& title);
  void setBorderless(bool borderless);
  void setWindowIcon();
  void startMoveDrag(int xRoot, int yRoot);
  void shutdown(base::Error err);
  void destroy();

  // XDND (drop target only).
  void handleXdndEnter(const XClientMessageEvent& ev);
  void handleXdndPosition();
  void handleXdndDrop(const XClientMessageEvent& ev);
  void handleXdndSelection(const XSelectionEvent& ev);
  bool xdndSourceHasURIList(::Window source);
  void sendXdndStatus(bool accept);
  void sendXdndFinished(::Window target, bool accepted);

  callbacks w_;
  Display* x_ = nullptr;
  std::optional<xkb::Context> xkb_;
  int xkbEventBase_ = 0;
  ::Window xw_ = 0;
  atoms atoms_{};
  struct {
    ::Window source = 0;
    long version = 0;
    bool accept = false;
  } dnd_;
  unit::Metric metric_;
  // The wake-up pipe: Invalidate writes a byte, the loop polls and drains.
  // destroy() closes both ends, the writing end first.
  base::UniqueFd notifyRead_, notifyWrite_;
  bool animating_ = false;
  // Another client destroyed the window (DestroyNotify, or BadWindow on it).
  std::atomic<bool> gone_{false};
  io::pointer::Buttons pointerBtns_{};
  // What this window serves while it owns CLIPBOARD and PRIMARY, and the
  // time it took them.
  std::shared_ptr<const std::string> clipboardContent_;
  Time ownedSince_ = CurrentTime;
  std::vector<outgoingTransfer> outgoing_;
  // The clipboard read in progress: asked for, then (for INCR) collecting.
  struct {
    bool pending = false;
    bool incr = false;
    std::string data;
  } incoming_;
  io::pointer::Cursor cursor_ = io::pointer::Cursor::Default;
  bool cursorHidden_ = false;
  Config config_;
  base::Queue<bool> wakeups_{1};
  char buf_[100];
};

}  // namespace toolkit::app::internal
