/*
 * Passes FFmpeg's messages of error level or worse to FFmpeg's default printer, and drops all of
 * them while a QuietLog that is on lives on the calling thread.
 */
#include "medialib/log.h"

#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace medialib {
namespace {

// NOTE: initial-exec, as for the last error text in kmffmpeg.cc.
thread_local int quietDepth __attribute__((tls_model("initial-exec"))) = 0;

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  // FFmpeg's levels grow less severe as they rise, so this drops warnings and info. A depth count
  // rather than a flag lets nested QuietLogs each undo only their own step.
  if (quietDepth > 0 || level > AV_LOG_ERROR) return;
  av_log_default_callback(avcl, level, fmt, vl);
}

}  // namespace

void SetUpLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(logCallback);
  });
}

QuietLog::QuietLog(bool on) : on_(on) {
  if (on_) quietDepth++;
}

QuietLog::~QuietLog() {
  if (on_) quietDepth--;
}

}  // namespace medialib
