// The termination signals (SIGTERM, SIGINT, SIGHUP: a logout, a shutdown,
// Ctrl+C in a terminal) taken as a request to close the window, so that a
// conversion still running is cancelled and its files removed as on a click
// on the close button. A signal that the process was started with ignored
// (nohup ignores SIGHUP, a shell SIGINT for a program it starts in the
// background) stays ignored.
//
// The signals are never delivered to a handler: they stay blocked in every
// thread of the process and one thread of their own takes them with
// sigwait, where any code may run. So no thread is ever interrupted by them
// and nothing needs to be safe in a signal handler.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>

namespace kmconverter {

// The signals taken: SIGTERM, SIGINT, SIGHUP.
inline constexpr std::initializer_list<int> kCloseSignals = {SIGTERM, SIGINT, SIGHUP};

// Blocks the close signals in the calling thread, and so in every thread it
// makes from then on, and notes which of them the process was started with
// ignored. Call it first thing in main, before any thread
// exists (a thread made earlier would still take them the default way, and
// end the process). A program the process starts inherits the blocked
// mask: it must be started with an empty one (runChild does so).
void blockCloseSignals();

// The name of that thread (its /proc comm).
inline constexpr const char* kSignalThreadName = "kmsignals";

// Starts the thread that takes the close signals. The first one calls
// onClose on that thread, once; onClose must be safe to call from any thread
// and return soon. A second one, while the close runs, ends the process at
// once, as the signal does by default. Signals that came before this call
// (they were blocked and are pending) are taken at once. Returns false when
// no thread could be made: the signals are then unblocked in the calling
// thread again, where they end the process the default way.
bool startCloseSignalThread(std::function<void()> onClose);

}  // namespace kmconverter
