// The exported C functions of "ffmpeg.so". Nothing thrown inside may cross
// this boundary, so each export catches everything.
#include "medialib/kmffmpeg.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "medialib/convert.h"
#include "medialib/output_file.h"

#define KM_EXPORT __attribute__((visibility("default")))

namespace {

// Room for the version text with three 10-digit numbers.
constexpr size_t kVersionTextSize = 96;

// Per thread, so that two conversions on two threads keep their own texts.
// NOTE: initial-exec keeps the library's few bytes of thread-local storage
// in the static TLS block. In a dynamically allocated block (the default for
// a dlopen'ed module), LeakSanitizer's end-of-process scan of GCC 12 on
// glibc 2.36 reads a garbled block list and crashes the sanitized program
// that loaded the library.
thread_local std::string lastError __attribute__((tls_model("initial-exec")));

int finish(const medialib::Request& request, const medialib::Outcome& outcome) {
  // A conversion stopped by its interrupt check fails at whichever step it
  // was in; the caller asked for it, so that is what it is told.
  if (outcome.Code < 0 && request.Check.Requested()) {
    lastError = base::kCancelledText;
    return KM_FFMPEG_ECANCELED;
  }
  lastError = outcome.Code < 0 ? outcome.Err.Message() : std::string();
  return outcome.Code;
}

int run(const medialib::Request& request) {
  try {
    if (request.Check.Requested()) {
      lastError = base::kCancelledText;
      return KM_FFMPEG_ECANCELED;
    }
    return finish(request, medialib::Convert(request));
  } catch (const std::bad_alloc&) {
    // Short enough to need no memory of its own.
    lastError = base::kOutOfMemoryText;
  } catch (...) {
    lastError = "internal error";
  }
  return KM_FFMPEG_EINTERNAL;
}

// Refuses a job with text as the last error.
[[maybe_unused]] int refuse(const char* text) {
  try {
    lastError = text;
  } catch (...) {
    lastError.clear();
  }
  return KM_FFMPEG_EINVAL;
}

}  // namespace

#ifndef KM_FFMPEG_WITHOUT_JOB
extern "C" KM_EXPORT int km_ffmpeg_convert(const km_ffmpeg_job* job) {
  // The fields the caller knows, the rest zero.
  km_ffmpeg_job j;
  std::memset(&j, 0, sizeof j);
  constexpr size_t kLeast = offsetof(km_ffmpeg_job, output_path) + sizeof j.output_path;
  if (job == nullptr || job->size < kLeast) return refuse("job of an unknown size");
  std::memcpy(&j, job, std::min(job->size, sizeof j));
  if ((j.video_ranges == nullptr && j.read_video_ranges == nullptr && j.video_range_count > 0) ||
      (j.video_times_us == nullptr && j.video_time_count > 0)) {
    return refuse("job without the ranges or times it counts");
  }
  medialib::Request r;
  r.VideoPath = j.video_path;
  if (j.read_video_ranges != nullptr) {
    r.VideoRanges = medialib::VideoRanges(j.read_video_ranges, j.opaque, j.video_range_count);
  } else if (j.video_range_count > 0) {
    r.VideoRanges = std::span<const km_ffmpeg_range>(j.video_ranges, j.video_range_count);
  }
  r.VideoCodec = j.video_codec;
  r.Fps = j.fps;
  r.AudioPath = j.audio_path;
  r.AudioCodec = j.audio_codec;
  r.SampleRate = j.sample_rate;
  r.Channels = j.channels;
  r.Enhance = j.enhance != 0;
  r.Aspect = j.aspect;
  r.OutputPath = j.output_path;
  if (j.video_time_count > 0) r.Times = {j.video_times_us, j.video_time_count};
  // 0 is "not given"; no other value below 0 names a descriptor.
  if (j.video_fd < 0) return refuse("invalid video_fd");
  if (j.output_dir_fd < 0) return refuse("invalid output_dir_fd");
  std::atomic<bool> stopped{false};
  r.Check = medialib::Interrupt{j.interrupt, j.interrupt != nullptr ? j.opaque : nullptr, &stopped};
  r.Place = medialib::Placement{j.place, j.place != nullptr ? j.opaque : nullptr};
  if (j.video_fd > 0) r.VideoFd = j.video_fd;
  if (j.output_dir_fd > 0) r.OutputDirFd = j.output_dir_fd;
  return run(r);
}
#endif

extern "C" KM_EXPORT int km_ffmpeg_raw_to_mp4(const char* video_path, int video_codec, double fps,
                                              const char* audio_path, int audio_codec,
                                              int sample_rate, int channels, int enhance,
                                              const char* aspect, const char* output_path) {
  medialib::Request r;
  r.VideoPath = video_path;
  r.VideoCodec = video_codec;
  r.Fps = fps;
  r.AudioPath = audio_path;
  r.AudioCodec = audio_codec;
  r.SampleRate = sample_rate;
  r.Channels = channels;
  r.Enhance = enhance != 0;
  r.Aspect = aspect;
  r.OutputPath = output_path;
  return run(r);
}

extern "C" KM_EXPORT int km_ffmpeg_remux_to_mp4(const char* video_path, int video_codec, double fps,
                                                int flags, const char* aspect,
                                                const char* output_path) {
  if (flags & ~KM_FFMPEG_FASTSTART) {
    lastError = "unknown remux flags " + std::to_string(flags);
    return KM_FFMPEG_EINVAL;
  }
  medialib::Request r;
  r.VideoPath = video_path;
  r.VideoCodec = video_codec;
  r.Fps = fps;
  r.Aspect = aspect;
  r.OutputPath = output_path;
  r.Faststart = (flags & KM_FFMPEG_FASTSTART) != 0;
  int code = run(r);
  return code == KM_FFMPEG_VIDEO_ONLY ? KM_FFMPEG_OK : code;
}

extern "C" KM_EXPORT const char* km_ffmpeg_last_error(void) { return lastError.c_str(); }

extern "C" KM_EXPORT const char* km_ffmpeg_version(void) {
  static std::once_flag once;
  static char text[kVersionTextSize];
  std::call_once(once, [] {
    unsigned v = avformat_version();
    std::snprintf(text, sizeof text, "kmffmpeg 1.0 (libavformat %u.%u.%u)", AV_VERSION_MAJOR(v),
                  AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
  });
  return text;
}
