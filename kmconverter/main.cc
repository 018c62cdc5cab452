// The program's entry: the window icon, the window, its event loop, and the
// exit status. The termination signals close the window as its close button
// does. The loop ends an open dialog program, cancels a batch still
// converting and waits until its files are removed; the process then ends
// with _exit, so no other clean-up runs and no destructor races the threads
// still at work.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/log.h"
#include "kmconverter/icon.h"
#include "kmconverter/signals.h"
#include "kmconverter/ui.h"
#include "toolkit/app/app.h"

namespace {

// glibc gives the top of the heap back to the system whenever more than the
// trim threshold is free there (128 kB by default). A frame frees its
// temporaries at its end, so every frame would give pages back and fault
// them in afresh, most of them inside the GL driver. With the threshold far
// above what the window ever frees at once, the pages of one frame are
// there for the next.
constexpr int kHeapTrimThreshold = 256 << 20;
// Each growth of the heap asks the system for this much more than needed, so
// that the heap grows in a few large steps rather than frame by frame.
constexpr int kHeapTopPad = 1 << 20;

// NOTE: setting the trim threshold also ends glibc's sliding mmap threshold,
// which would otherwise rise to keep freed large blocks in the heap. It stays
// at its starting value (128 kB): large blocks (decoded images, staging
// buffers) still come from and go back to mmap, and the heap holds only small
// ones, so resident memory does not grow with what a frame once held.
void tuneHeap() {
  // A setting the C library refuses leaves its default, which costs only
  // time.
  (void)mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  (void)mallopt(M_TOP_PAD, kHeapTopPad);
}

}  // namespace

int main() {
  // Before any thread is made (the toolkit's, the compose table's, the
  // media library's loader, the dialogs'), so that every thread inherits the
  // block and only the signal thread takes them.
  kmconverter::blockCloseSignals();
  // Before anything allocates: the settings apply to the heap from its start.
  tuneHeap();
  // Read when the native window is created; no icon when the image does not
  // decode.
  toolkit::app::SetWindowIcon(kmconverter::builtWindowIcons());
  // Never destroyed: the process exits from the loop's end.
  auto* win = new toolkit::app::Window();
  const std::vector<toolkit::app::Option> opts = kmconverter::windowOptions();
  win->Option(opts);
  // Set by the signal thread; the loop closes the window when it sees it.
  static std::atomic<bool> closeRequest{false};
  if (!kmconverter::startCloseSignalThread([win] {
        closeRequest.store(true);
        win->Invalidate();
      })) {
    base::LogLine("no thread for the termination signals: they end the program at once");
  }
  const base::Error err = kmconverter::run(*win, &closeRequest);
  int status = 0;
  if (err) {
    base::LogLine(err.Message());
    status = 1;
  }
  std::fflush(nullptr);
  _exit(status);
}
