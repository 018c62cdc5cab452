// The application's window state and views: the UI record with the model,
// the theme and every widget state, the window's event loop, and the views
// that describe the whole window afresh every frame (the toolbar, the file
// list, the menu and the about box).
//
// Everything here runs on the UI thread, the thread that calls run. The
// widget states' addresses are their input handler tags, so a UI never moves:
// it is made by newUI and lives behind a pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kmconverter/i18n.h"
#include "kmconverter/model.h"
#include "kmconverter/theme.h"
#include "toolkit/app/app.h"
#include "toolkit/layout/layout.h"
#include "toolkit/widget/clickable.h"
#include "toolkit/widget/list.h"
#include "toolkit/widget/material/label.h"
#include "toolkit/widget/material/list.h"
#include "toolkit/widget/material/theme.h"

namespace kmconverter {

namespace layout = toolkit::layout;
namespace widget = toolkit::widget;
namespace material = toolkit::widget::material;

// The window's title, size, minimum and maximum size (all 760 x 520 dp) and
// no drawn decorations: the toolbar stands in for a title bar.
std::vector<toolkit::app::Option> windowOptions();

// The icons of the window's own title buttons.
enum class WinIcon { Minimize, Close };

// One row of the menu.
struct menuItem {
  std::string_view label;
  widget::Clickable* btn = nullptr;  // none for headers and the separator
  bool checked = false;              // shows the bullet
  bool radio = false;
  bool header = false;  // a section header, or the separator when label is "—"
};

struct UI {
  material::Theme th;
  // Settings, the file list, the batch and the open dialog.
  Model m;

  widget::Clickable startBtn, addBtn, clearBtn, menuBtn, minBtn, closeBtn;
  // The frame time of the last click on Start/Stop. A click that follows
  // the one before within kDoubleClickTime is the second half of a double
  // click: it neither stops the batch the first one started nor starts one
  // again after a stop.
  std::optional<std::chrono::steady_clock::time_point> startClickedAt;
  // X gives no cheap way to read the desktop's double-click time; this is
  // GTK's default.
  static constexpr std::chrono::milliseconds kDoubleClickTime{400};
  widget::Clickable deleteBtn;
  // One click state per row, kept as long as the file list (see syncRows).
  // A deque, so that rows added or removed at the end never move the others.
  std::deque<widget::Clickable> rowClicks;
  widget::List list;

  bool menuOpen = false;
  widget::Clickable menuOverlay, mnRU, mnEN, mnDark, mnAspNone, mnAsp43, mnAsp169, mnG711,
      mnStorage, mnAbout;
  bool aboutOpen = false;
  widget::Clickable aboutOverlay, aboutClose;
  // The drop-hint overlay; nothing sets it.
  bool dropActive = false;

  // For Invalidate and Perform; may be null in tests (window actions are
  // then dropped).
  toolkit::app::Window* win = nullptr;

  // The per-frame steps, in the loop's order. drainEvents also asks for the
  // frame that takes a running batch's next progress.
  void drainEvents(const layout::Context& gtx);
  // Theme colours from the palette: Bg from Surface, Fg, ContrastBg from
  // Primary, ContrastFg from OnPrimary.
  void syncTheme();
  // Each press of Delete or Backspace removes the selected row (not while a
  // batch runs).
  void handleKeys(const layout::Context& gtx);
  // Dispatches the clicks of the previous frame's areas, then lays out the
  // whole window.
  layout::Dimensions layout(const layout::Context& gtx);
  // A whole frame: the four steps above, in that order.
  void frame(const layout::Context& gtx);

  // Handles one window event; false when the loop ends (destroy), with the
  // event's error in *err.
  bool handleEvent(toolkit::app::Event& e, toolkit::op::Ops& ops, base::Error* err);

  // The views.
  void handleActions(const layout::Context& gtx);
  layout::Dimensions layoutToolbar(layout::Context gtx, const UIStrings& s);
  layout::Dimensions primaryButton(const layout::Context& gtx, widget::Clickable& btn,
                                   std::string_view text, NRGBA bg);
  layout::Dimensions toolButton(const layout::Context& gtx, widget::Clickable& btn,
                                std::string_view text);
  layout::Dimensions winButton(layout::Context gtx, widget::Clickable& btn, WinIcon kind);

  // The file list's style: its scroll bar, whose room the header leaves too.
  material::ListStyle fileListStyle();
  layout::Dimensions layoutList(const layout::Context& gtx, const UIStrings& s);
  layout::Dimensions layoutColumns(layout::Context gtx, const UIStrings& s);
  layout::Dimensions layoutRow(layout::Context gtx, int i, const UIStrings& s);
  layout::Dimensions rowContent(const layout::Context& gtx, std::string_view a, std::string_view b,
                                std::string_view c, NRGBA color, bool bold);
  layout::Dimensions rowContentStatus(const layout::Context& gtx, int i, const FileItem& f,
                                      NRGBA stateColor, const UIStrings& s);
  layout::Dimensions cell(const layout::Context& gtx, std::string_view text, NRGBA color, bool bold,
                          bool alignEnd);
  layout::Dimensions layoutEmpty(layout::Context gtx, const UIStrings& s);
  layout::Dimensions layoutDropHint(const layout::Context& gtx, const UIStrings& s);

  layout::Dimensions layoutMenu(layout::Context gtx, const UIStrings& s);
  // The menu's rows, refilled in place (menuRows) for this frame.
  const std::vector<menuItem>& menuItems(const UIStrings& s);
  // The storage path as the menu shows it, rebuilt only when the path or the
  // language changes.
  const std::string& menuFolder(const UIStrings& s);
  // The folder entry's text as the label l shows it within the context's
  // maximum width: the text itself when it fits on one line, else cut in
  // the middle to the longest "start…end" that does. Rebuilt only when the
  // text, the width or the text size changes.
  std::string_view menuFolderFitted(const layout::Context& gtx, const material::LabelStyle& l);
  layout::Dimensions menuBody(const layout::Context& gtx, const std::vector<menuItem>& rows);
  layout::Dimensions menuRow(layout::Context gtx, const menuItem& row);
  layout::Dimensions menuBullet(const layout::Context& gtx, bool checked);
  layout::Dimensions layoutAbout(layout::Context gtx, const UIStrings& s);
  layout::Dimensions aboutBody(const layout::Context& gtx, const UIStrings& s);

  // Storage kept from frame to frame, so that a steady frame allocates
  // nothing: the menu's rows and their layout children, the shortened
  // storage path (and what it was made from), and the about text filled in
  // for aboutFrom.
  std::vector<menuItem> menuRows;
  std::vector<layout::FlexChild> menuChildren;
  std::string menuFolderText, menuFolderPath, menuFolderChoose;
  bool menuFolderValid = false;
  // menuFolderText fitted to menuFolderFitWidth pixels at menuFolderFitPx
  // (26.6) per em; menuFolderFitValid is cleared when the text changes.
  std::string menuFolderFit;
  int menuFolderFitWidth = 0;
  int32_t menuFolderFitPx = 0;
  bool menuFolderFitValid = false;
  std::string aboutFrom, aboutFilled;

  // Keeps one row click state per file row.
  void syncRows();

  // The rows laid out by the last frame, [rowsFirst, rowsEnd): the only rows
  // with an input area, so the only ones whose clicks need taking. The list
  // lays out only what it shows (and one row beyond each edge), so a frame's
  // cost does not grow with the length of the list.
  int rowsFirst = 0, rowsEnd = 0;
  // This frame's so far; it becomes the above when the frame is done.
  int rowsFirstNow = 0, rowsEndNow = 0;

  // KMDEBUG set: log the first presented frame; KMDEBUG=frames: every frame
  // (for the benchmark).
  enum class FrameLog { none, first, all } frameLog = FrameLog::none;
  bool firstFrameLogged = false;
  // Logs a presented frame as frameLog asks.
  void logFrame();
};

// A UI for the window: a theme whose shaper starts from the built-in fonts,
// the settings from config.ini, no selection.
std::unique_ptr<UI> newUI(toolkit::app::Window* win);

// The window's event loop; returns when the window is destroyed, with the
// error that destroyed it (none on a normal close), once an open dialog
// program has been ended and a batch still running has been cancelled and
// its files removed. closeRequest (may be null), set from any thread that
// then invalidates the window, closes the window as its close button does.
base::Error run(toolkit::app::Window& win, const std::atomic<bool>* closeRequest = nullptr);

// Drawing helpers, from the context's current origin; sizes in pixels.
void drawRect(const layout::Context& gtx, NRGBA color, int width, int height);
void fillRoundRect(const layout::Context& gtx, NRGBA color, int width, int height, int radius);
// Strokes the icon into the context's minimum size.
void drawWinIcon(const layout::Context& gtx, NRGBA color, WinIcon kind);
// Strokes a diagonal cross over width x height.
void drawCross(const layout::Context& gtx, NRGBA color, int width, int height);

}  // namespace kmconverter
