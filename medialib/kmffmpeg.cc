// The exported C functions of "ffmpeg.so". Nothing thrown inside may cross
// this boundary, so each export catches everything.
#include "medialib/kmffmpeg.h"

#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "medialib/convert.h"

#define KM_EXPORT __attribute__((visibility("default")))

namespace {

// Per thread, so that two conversions on two threads keep their own texts.
// NOTE: initial-exec keeps the library's few bytes of thread-local storage
// in the static TLS block. In a dynamically allocated block (the default for
// a dlopen'ed module), LeakSanitizer's end-of-process scan of GCC 12 on
// glibc 2.36 reads a garbled block list and crashes the sanitized program
// that loaded the library.
thread_local std::string last_error __attribute__((tls_model("initial-exec")));

int Finish(const medialib::Outcome& outcome) {
  last_error = outcome.code < 0 ? outcome.err.Message() : std::string();
  return outcome.code;
}

int Run(const medialib::Request& request) {
  try {
    return Finish(medialib::Convert(request));
  } catch (const std::bad_alloc&) {
    last_error = "out of memory";
  } catch (...) {
    last_error = "internal error";
  }
  return KM_FFMPEG_EINTERNAL;
}

}  // namespace

extern "C" KM_EXPORT int km_ffmpeg_raw_to_mp4(const char* video_path, int video_codec,
                                              double fps, const char* audio_path,
                                              int audio_codec, int sample_rate, int channels,
                                              int enhance, const char* aspect,
                                              const char* output_path) {
  medialib::Request r;
  r.video_path = video_path;
  r.video_codec = video_codec;
  r.fps = fps;
  r.audio_path = audio_path;
  r.audio_codec = audio_codec;
  r.sample_rate = sample_rate;
  r.channels = channels;
  r.enhance = enhance != 0;
  r.aspect = aspect;
  r.output_path = output_path;
  return Run(r);
}

extern "C" KM_EXPORT int km_ffmpeg_remux_to_mp4(const char* video_path, int video_codec,
                                                double fps, int flags, const char* aspect,
                                                const char* output_path) {
  if (flags & ~KM_FFMPEG_FASTSTART) {
    last_error = "unknown remux flags " + std::to_string(flags);
    return KM_FFMPEG_EINVAL;
  }
  medialib::Request r;
  r.video_path = video_path;
  r.video_codec = video_codec;
  r.fps = fps;
  r.aspect = aspect;
  r.output_path = output_path;
  r.faststart = (flags & KM_FFMPEG_FASTSTART) != 0;
  int code = Run(r);
  return code == KM_FFMPEG_VIDEO_ONLY ? KM_FFMPEG_OK : code;
}

extern "C" KM_EXPORT const char* km_ffmpeg_last_error(void) { return last_error.c_str(); }

extern "C" KM_EXPORT const char* km_ffmpeg_version(void) {
  static std::once_flag once;
  static char text[96];
  std::call_once(once, [] {
    unsigned v = avformat_version();
    std::snprintf(text, sizeof text, "kmffmpeg 1.0 (libavformat %u.%u.%u)", AV_VERSION_MAJOR(v),
                  AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
  });
  return text;
}
