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
#include "toolkit/app/movedrag.h"

namespace toolkit::app::internal {
// Named before Xlib's headers, which define None as a macro.
inline constexpr io::pointer::Cursor kCursorNone = io::pointer::Cursor::None;
}  // namespace toolkit::app::internal

// Xlib comes after every toolkit header: its macros (None, Bool, Status,
// True, False) would break their declarations.
#include <X11/Xlib.h>

namespace toolkit::app::internal {

// The toolkit's input packages, as the driver's files name them.
namespace input = io::input;
namespace key = io::key;
namespace pointer = io::pointer;
namespace system = io::system;

// The UI scale given by the X resources text (the RESOURCE_MANAGER string):
// "Xft.dpi" / 96. A missing, unparsable, non-finite or non-positive value
// gives 1; the result is kept within [0.5, 8] so that a strange resource can
// break neither the window size nor the text sizes.
float uiScaleFromResources(const char* resources);

// The atoms of the window, as X(field, name): the field of x11Window's atom
// table and the atom's name, interned at creation in this order (each made
// when the server does not know it yet).
#define TOOLKIT_APP_X11_ATOMS(X)                          \
  X(utf8string, "UTF8_STRING")                            \
  X(plaintext, "text/plain;charset=utf-8")                \
  X(gtkTextBufferContents, "GTK_TEXT_BUFFER_CONTENTS")    \
  X(evDelWindow, "WM_DELETE_WINDOW")                      \
  X(wmProtocols, "WM_PROTOCOLS")                          \
  X(clipboard, "CLIPBOARD")                               \
  X(primary, "PRIMARY")                                   \
  X(clipboardContent, "CLIPBOARD_CONTENT")                \
  X(atom, "ATOM")                                         \
  X(targets, "TARGETS")                                   \
  X(wmName, "_NET_WM_NAME")                               \
  X(wmState, "_NET_WM_STATE")                             \
  X(wmStateFullscreen, "_NET_WM_STATE_FULLSCREEN")        \
  X(wmActiveWindow, "_NET_ACTIVE_WINDOW")                 \
  X(wmStateMaximizedHorz, "_NET_WM_STATE_MAXIMIZED_HORZ") \
  X(wmStateMaximizedVert, "_NET_WM_STATE_MAXIMIZED_VERT") \
  X(wmMoveResize, "_NET_WM_MOVERESIZE")                   \
  X(motifHints, "_MOTIF_WM_HINTS")                        \
  X(wmIcon, "_NET_WM_ICON")                               \
  X(cardinal, "CARDINAL")                                 \
  X(xdndAware, "XdndAware")                               \
  X(xdndEnter, "XdndEnter")                               \
  X(xdndPosition, "XdndPosition")                         \
  X(xdndStatus, "XdndStatus")                             \
  X(xdndDrop, "XdndDrop")                                 \
  X(xdndFinished, "XdndFinished")                         \
  X(xdndLeave, "XdndLeave")                               \
  X(xdndSelection, "XdndSelection")                       \
  X(xdndActionCopy, "XdndActionCopy")                     \
  X(xdndTypeURIList, "text/uri-list")                     \
  X(xdndProperty, "XdndKMConverterDrop")                  \
  X(xdndTypeList, "XdndTypeList")                         \
  X(netClientList, "_NET_CLIENT_LIST")                    \
  X(netWmPid, "_NET_WM_PID")                              \
  X(incr, "INCR")                                         \
  X(timestamp, "TIMESTAMP")                               \
  X(textPlain, "text/plain")                              \
  X(timeProbe, "KMConverterTime")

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
  void AttachTransientOf(int pid) override;
  void ReadClipboard() override;
  void Run(const std::function<void()>& f) override { f(); }
  void SetAnimating(bool anim) override { animating_ = anim; }
  void SetCursor(io::pointer::Cursor c) override;
  void SetInputHint(io::key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(const std::string& mime, std::string data) override;

  // From the X error handler, with the list of live windows locked, for an
  // error on this window's display: true when it is a BadWindow naming this
  // window, which another client has then destroyed.
  bool NoteBadWindow(const XErrorEvent& e);

  Display* display() const { return x_; }
  ::Window window() const { return xw_; }
  // The window's size in pixels, as last configured.
  image::Point windowSize() const { return config_.Size; }

  // True once the server's end of the connection is known closed, to Xlib
  // or by the socket's hang-up, which no request has yet had to find. A
  // frame is not presented then: Mesa's software present never returns
  // from a connection that fails under it. The loop's next read ends the
  // window.
  bool serverGone() const;

 private:
  // The atoms, all interned at creation in one round trip.
  struct atoms {
#define TOOLKIT_APP_X11_ATOM_FIELD(field, name) Atom field = 0;
    TOOLKIT_APP_X11_ATOMS(TOOLKIT_APP_X11_ATOM_FIELD)
#undef TOOLKIT_APP_X11_ATOM_FIELD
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

  explicit x11Window(callbacks w) : w_(w) {}

  // Creation, the loop and the end (x11_window.cc). The steps of New, in
  // order:
  base::Error openNotifyPipe();
  // Once a process: Xlib's threads and its resource manager.
  static base::Error initXlib();
  // The connection, with the keyboard extension's events selected.
  base::Error openDisplay();
  base::Error loadKeyboard();
  // The window at the size the options give at the display's scale, with
  // its WM hints and class; not mapped.
  void createWindow(std::span<const Option> opts);
  void internAtoms();
  void setProtocols();
  // Registers the window for the error handler, hands it to its Window and
  // applies the options.
  static void handOver(std::unique_ptr<x11Window> xw, std::span<const Option> opts);

  // Xlib's exit handler of the display (w the window): the connection broke.
  static void connectionLost(Display* d, void* w);
  // The display is open and its connection whole: Xlib calls may be made.
  bool connected() const { return x_ != nullptr && !lost_; }

  // One turn of the event loop: wake-ups, X events (waiting for them when
  // no frame is due), then a frame when one is.
  void dispatch();
  // Waits for X events or a wake-up; true when a frame must answer an expose.
  bool waitAndHandleEvents();
  void drainNotifyPipe();
  // Writes a byte to the wake-up pipe; from any thread.
  void pokeNotifyPipe();
  // Hands the window a frame event; sync when it answers an expose.
  void requestFrame(bool sync);
  // Handles every pending X event; true when a frame must answer an expose.
  // The window may be closed on return (x_ null).
  bool handleEvents();
  // One event; sync says whether a frame must answer an expose so far, the
  // result whether one must now.
  bool handleEvent(XEvent& ev, bool sync);
  void handleSelectionNotify(const XSelectionEvent& ev);
  // True when the message closed the window.
  bool handleClientMessage(const XClientMessageEvent& cm);
  void shutdown(base::Error err);
  void destroy();

  // Input (x11_input.cc).
  // Loads the core keyboard's keymap; a failure leaves the old one.
  base::Error updateXkbKeymap();
  // An event of the keyboard extension: a new keymap or modifier state.
  void handleXkb(const XEvent& ev);
  // The compose table of the locale (some milliseconds of parsing) is no
  // part of the first frame: its reading starts after that frame, on a
  // thread of its own, and the keyboard takes it before the first key (read
  // then, when that key comes first). readCompose starts the reading (once);
  // takeCompose waits for it and hands the table to the keyboard (once), with
  // the keyboard's error, which closes the window.
  void readCompose();
  base::Error takeCompose();
  void handleKey(const XKeyEvent& ev, bool press);
  void handleButton(const XButtonEvent& ev, bool press);
  // A motion, which may hand the window's move to the window manager.
  void handleMotionNotify(const XMotionEvent& ev);
  // Ends a press the window manager took over (its release goes there).
  void cancelPress(const io::pointer::Event& press, io::pointer::Buttons btn);
  // A pointer move or leave at window position (x, y).
  void handleMotion(io::pointer::Kind kind, int x, int y, Time time);
  void handleCrossing(const XCrossingEvent& ev, bool enter);

  // The window manager (x11_wm.cc): requests, and what it did to the window.
  void sendClientMessage(::Window to, ::Window win, Atom type, std::array<long, 5> data, long mask);
  void sendWMState(bool add, Atom a, Atom b);
  void raise();
  void setTitle(const std::string& title);
  void setBorderless(bool borderless);
  // Writes icons_ as _NET_WM_ICON.
  void setWindowIcon();
  // Writes the icons taken at creation, once: after the first frame, or
  // before the loop first waits for events when that comes first.
  void writeIcons();
  void startMoveDrag(int xRoot, int yRoot);
  // Withdraws a move request whose button came up before the window
  // manager took the pointer.
  void cancelMoveDrag();
  // The transient attachment of another process's windows: takes the
  // process AttachTransientOf asked for (when it asked), watching the root
  // window for new top-level windows while there is one.
  void takeTransientRequest();
  // An event of the root window while a process is watched: a change of
  // the client list, or a window mapped there.
  void handleRootEvent(const XEvent& ev);
  // The window manager's clients (EWMH _NET_CLIENT_LIST); nullopt without a
  // manager that keeps the list.
  std::optional<std::vector<::Window>> clientList();
  // Makes those of the windows that belong to the watched process (by
  // _NET_WM_PID) transient for this window.
  void attachTransients(std::span<const ::Window> windows);
  void handleFocus(bool in);
  void handleConfigure(const XConfigureEvent& ev);
  void handleMap();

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

  // XDND, as a drop target only (x11_xdnd.cc).
  void handleXdndEnter(const XClientMessageEvent& ev);
  void handleXdndPosition();
  void handleXdndDrop(const XClientMessageEvent& ev);
  void handleXdndSelection(const XSelectionEvent& ev);
  bool xdndSourceHasURIList(::Window source);
  void sendXdndStatus(bool accept);
  void sendXdndFinished(::Window target, bool accepted);

  // Brings up the GPU context ahead of the first frame, while the window
  // manager maps the window; NewContext hands it over (x11_context.cc).
  void prepareContext();

  callbacks w_;
  Display* x_ = nullptr;
  // The context prepareContext made (or its failure), until NewContext
  // takes it.
  std::optional<base::Result<std::unique_ptr<context>>> prepared_;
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
  // The window's id once another client destroyed it, for the errors of
  // the requests made on it before that was known.
  ::Window destroyedXw_ = 0;
  // The connection to the server broke (set by Xlib's exit handler).
  bool lost_ = false;
  // The window holds the process's X error handlers (x11_window.cc).
  bool holdsHandlers_ = false;
  io::pointer::Buttons pointerBtns_{};
  // The first button's move of the window by its move area, and the press
  // that may start it (cancelled when the window manager takes over).
  moveDrag move_;
  io::pointer::Event movePress_;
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
  // The window icons as they were at creation, until writeIcons.
  std::vector<std::shared_ptr<image::RGBA>> icons_;
  // A frame has been submitted.
  bool framed_ = false;
  // The compose table's reading, from readCompose until takeCompose.
  std::optional<xkb::ComposeTableReader> compose_;
  bool composeTaken_ = false;
  // The process whose windows are kept transient for this window: the
  // latest request of AttachTransientOf, from any thread (-1: none since
  // the loop took the last), and the one the loop watches (0: none).
  std::atomic<int> transientAsked_{-1};
  int transientPid_ = 0;
  base::Queue<bool> wakeups_{1};
  char buf_[100];
};

}  // namespace toolkit::app::internal
