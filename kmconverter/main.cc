// The program's entry: the window icon, the window, its event loop, and the
// exit status. The loop cancels a batch still converting and waits until its
// files are removed; the process then ends with _exit, so no other clean-up
// runs: an open dialog program keeps running, and no destructor races the
// threads still at work.
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "kmconverter/icon.h"
#include "kmconverter/ui.h"
#include "toolkit/app/app.h"

int main() {
  // Read when the native window is created; no icon when the image does not
  // decode.
  toolkit::app::SetWindowIcon(kmconverter::windowIcons(kmconverter::iconPNG()));
  // Never destroyed: the process exits from the loop's end.
  auto* win = new toolkit::app::Window();
  const std::vector<toolkit::app::Option> opts = kmconverter::windowOptions();
  win->Option(opts);
  const base::Error err = kmconverter::run(*win);
  int status = 0;
  if (err) {
    base::LogLine(err.Message());
    status = 1;
  }
  std::fflush(nullptr);
  _exit(status);
}
