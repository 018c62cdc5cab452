// X protocol errors of the window driver. A request that names another
// client's window (a drag source, a clipboard requestor, a dialog) can fail
// at any time, since that window may have gone meanwhile: such requests are
// made inside an xErrorTrap, which takes their errors. Any other error is a
// mistake of this program's own: the process goes on, but the error is
// logged with the request that failed and counted, and the tests fail on
// the count.
#pragma once

#include <cstdint>

#include <X11/Xlib.h>

namespace toolkit::app::internal {

// Takes the errors of the requests made on its display from its
// construction until its destruction, which waits for the server to have
// answered them all (XSync), so that none arrives after the scope. Errors of
// earlier requests still go to the trap before it, or count as unexpected.
// Traps nest; each is used on the thread that makes the display's requests.
class xErrorTrap {
 public:
  explicit xErrorTrap(Display* d);
  ~xErrorTrap();
  xErrorTrap(const xErrorTrap&) = delete;
  xErrorTrap& operator=(const xErrorTrap&) = delete;

  // The code of the first error taken so far; Success when none.
  int error() const { return error_; }

  // From the error handler: true when a trap of display d expects the
  // error (the innermost whose scope made the failed request), which it
  // then keeps.
  static bool Take(Display* d, const XErrorEvent& e);

 private:
  Display* d_;
  // The serial number of the scope's first request.
  unsigned long first_;
  int error_ = Success;
};

// Logs an error that no trap expected: its text, the failed request's
// major and minor opcodes (with the core request's name) and the resource.
// ours says that it came on the connection of one of the program's windows:
// it is then counted too.
void logXError(Display* d, const XErrorEvent& e, bool ours);

// The errors on the windows' connections that no trap expected, since the
// process started.
uint64_t unexpectedXErrors();

}  // namespace toolkit::app::internal
