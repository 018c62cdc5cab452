#include "kmconverter/ui.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/log.h"
#include "kmconverter/config.h"
#include "toolkit/font/builtin/builtin.h"
#include "toolkit/io/key/key.h"
#include "toolkit/io/system/system.h"
#include "toolkit/text/shaper.h"

namespace kmconverter {

namespace app = toolkit::app;
namespace key = toolkit::io::key;
namespace sys = toolkit::io::system;
using toolkit::unit::Dp;

std::vector<app::Option> windowOptions() {
  return {app::Title("KORMANTHEA Video Converter"), app::Size(Dp(760), Dp(520)),
          app::MinSize(Dp(760), Dp(520)), app::MaxSize(Dp(760), Dp(520)), app::Decorated(false)};
}

std::unique_ptr<UI> newUI(app::Window* win) {
  auto ui = std::make_unique<UI>();
  ui->th = material::NewTheme();
  ui->th.Shaper = std::make_shared<toolkit::text::Shaper>(toolkit::text::NewShaper(
      {toolkit::text::WithCollection(toolkit::font::builtin::Collection())}));
  ui->m.applySettings(loadConfig());
  ui->m.removeLeftovers();
  ui->win = win;
  if (win != nullptr) {
    ui->m.invalidate = [win] { win->Invalidate(); };
    ui->m.attachDialog = [win](int pid) { win->AttachTransientOf(pid); };
  }
  ui->list.Axis = layout::Vertical;
  const char* debug = std::getenv("KMDEBUG");
  if (debug != nullptr && *debug != '\0') {
    ui->frameLog = std::string_view(debug) == "frames" ? UI::FrameLog::all : UI::FrameLog::first;
  }
  return ui;
}

void UI::drainEvents(const layout::Context& gtx) {
  m.drainEvents(gtx.Now);
  // The frame planned to take the batch's next messages.
  if (const auto at = m.progressFrame(); at != std::chrono::steady_clock::time_point{}) {
    gtx.Execute(toolkit::op::InvalidateCmd{at});
  }
}

void UI::syncTheme() {
  th.Palette.Bg = m.pal().Surface;
  th.Palette.Fg = m.pal().Fg;
  th.Palette.ContrastBg = m.pal().Primary;
  th.Palette.ContrastFg = m.pal().OnPrimary;
}

void UI::handleKeys(const layout::Context& gtx) {
  for (const char* name : {key::NameDeleteForward, key::NameDeleteBackward}) {
    const key::Filter f{.Name = key::Name(name)};
    while (auto e = gtx.Event(f)) {
      const auto* k = std::get_if<key::Event>(&*e);
      if (k != nullptr && k->State == key::Press) m.removeSelected();
    }
  }
}

void UI::syncRows() {
  while (rowClicks.size() < m.files.size()) rowClicks.emplace_back();
  while (rowClicks.size() > m.files.size()) rowClicks.pop_back();
}

bool UI::handleEvent(app::Event& e, toolkit::op::Ops& ops, base::Error* err) {
  if (auto* d = std::get_if<app::DestroyEvent>(&e)) {
    *err = d->Err;
    return false;
  }
  if (auto* dnd = std::get_if<app::DndEvent>(&e)) {
    const char* debug = std::getenv("KMDEBUG");
    if (debug != nullptr && *debug != '\0') base::LogLine(dropLogLine(dnd->Files));
    m.addFiles(dnd->Files);
    if (win != nullptr) win->Invalidate();
    return true;
  }
  if (auto* f = std::get_if<app::FrameEvent>(&e)) {
    frame(win->NewContext(ops, *f));
    f->Frame(ops);
    logFrame();
  }
  // View, configuration and wake-up events need nothing.
  return true;
}

void UI::frame(const layout::Context& gtx) {
  drainEvents(gtx);
  syncTheme();
  handleKeys(gtx);
  layout(gtx);
}

void UI::logFrame() {
  if (frameLog == FrameLog::none || (frameLog == FrameLog::first && firstFrameLogged)) return;
  // Frame returns once the frame is presented. The wall clock, in
  // milliseconds since the epoch, so that a script can hold it against its
  // own clock ($EPOCHREALTIME) without a clock of its own.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const char* hover = "-";
  const std::pair<const widget::Clickable*, const char*> buttons[] = {
      {&startBtn, "start"}, {&addBtn, "add"}, {&clearBtn, "clear"}, {&menuBtn, "menu"}};
  for (const auto& [btn, name] : buttons) {
    if (btn->Hovered()) hover = name;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%s frame presented at %.3f ms, rows %d-%d of %zu, hover %s",
                firstFrameLogged ? "KMDEBUG:" : "KMDEBUG: first", ms, rowsFirst, rowsEnd,
                m.files.size(), hover);
  base::LogLine(line);
  firstFrameLogged = true;
}

base::Error run(app::Window& win, const std::atomic<bool>* closeRequest) {
  std::unique_ptr<UI> ui = newUI(&win);
  // One list for the window's life: reset, never freed, between frames.
  toolkit::op::Ops ops;
  bool closing = false;
  for (;;) {
    app::Event e = win.Event();
    base::Error err;
    if (!ui->handleEvent(e, ops, &err)) {
      // The window is gone: the dialog program goes with it, and a batch
      // still converting is cancelled, its files removed before the process
      // exits.
      ui->m.endDialog();
      ui->m.abandonConversion();
      return err;
    }
    // Every event is looked at, not only frames: a window that shows
    // nothing (unmapped, minimised) may draw none.
    if (!closing && closeRequest != nullptr && closeRequest->load()) {
      closing = true;
      win.Perform(sys::ActionClose);
    }
  }
}

}  // namespace kmconverter
