// Stand-ins for the media library, built in several variants by the tests:
//   FAKE_RECORD       records its ten arguments and copies its input files
//                     into $KMFAKE_DIR, then returns $KMFAKE_RESULT (0 when
//                     unset); km_ffmpeg_last_error returns $KMFAKE_ERROR
//   FAKE_RECORD_JOB   the same, taking the conversion as a km_ffmpeg_convert
//                     job: the video is what its ranges hold, the times
//                     are recorded as "times" (little-endian 64-bit), and
//                     "job=1", "interrupt" and "place" (1 when the job has
//                     one) go with the arguments
//   FAKE_NO_LAST_ERROR  fails, and exports no km_ffmpeg_last_error
//   FAKE_NULL_ERROR   fails, and its last error is null
//   FAKE_NO_ENTRY     exports only km_ffmpeg_last_error
//   FAKE_NOOP         succeeds at once (for timing the split alone), through
//                     the ten-argument call or a km_ffmpeg_convert job; with
//                     $KMFAKE_TEMP_REPORT set, first appends to the file it
//                     names the bytes of the files under $TMPDIR (what the
//                     engine has left there for the call)
//   FAKE_INTERRUPT    takes a km_ffmpeg_convert job; with an interrupt check
//                     in it, creates the file "$KMFAKE_DIR/called" and
//                     polls the check until it asks to stop (failing
//                     "conversion cancelled"), for at most ten seconds;
//                     without one, and through the ten-argument call,
//                     succeeds at once
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "medialib/kmffmpeg.h"

namespace {

[[maybe_unused]] void copyFile(const char* from, const std::string& to) {
  FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (out != nullptr) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(out);
  }
  std::fclose(in);
}

[[maybe_unused]] const char* orNull(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

extern "C" {

#if defined(FAKE_RECORD) || defined(FAKE_RECORD_JOB)
namespace {

// Records the call's arguments; true when there is somewhere to.
bool recordArgs(const char* video, int videoCodec, double fps, const char* audio, int audioCodec,
                int sampleRate, int channels, int enhance, const char* aspect, const char* output) {
  const char* dir = std::getenv("KMFAKE_DIR");
  if (dir == nullptr) return false;
  if (FILE* f = std::fopen((std::string(dir) + "/args").c_str(), "w")) {
    std::fprintf(f, "video=%s\nvideoCodec=%d\nfps=%.17g\naudio=%s\naudioCodec=%d\n", video,
                 videoCodec, fps, orNull(audio), audioCodec);
    std::fprintf(f, "sampleRate=%d\nchannels=%d\nenhance=%d\naspect=%s\noutput=%s\n", sampleRate,
                 channels, enhance, orNull(aspect), output);
    std::fclose(f);
  }
  return true;
}

void appendArg(const std::string& line) {
  if (FILE* f = std::fopen((std::string(std::getenv("KMFAKE_DIR")) + "/args").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

__attribute__((visibility("default"))) int km_ffmpeg_raw_to_mp4(
    const char* video, int videoCodec, double fps, const char* audio, int audioCodec,
    int sampleRate, int channels, int enhance, const char* aspect, const char* output) {
  if (recordArgs(video, videoCodec, fps, audio, audioCodec, sampleRate, channels, enhance, aspect,
                 output)) {
    std::string d = std::getenv("KMFAKE_DIR");
    copyFile(video, d + "/video");
    if (audio != nullptr) copyFile(audio, d + "/audio");
  }
  const char* result = std::getenv("KMFAKE_RESULT");
  return result != nullptr ? std::atoi(result) : 0;
}

__attribute__((visibility("default"))) const char* km_ffmpeg_last_error() {
  return std::getenv("KMFAKE_ERROR");
}
#endif

#if defined(FAKE_RECORD_JOB)
__attribute__((visibility("default"))) int km_ffmpeg_convert(const km_ffmpeg_job* job) {
  if (recordArgs(job->video_path, job->video_codec, job->fps, job->audio_path, job->audio_codec,
                 job->sample_rate, job->channels, job->enhance, job->aspect, job->output_path)) {
    std::string d = std::getenv("KMFAKE_DIR");
    appendArg("job=1");
    appendArg(std::string("interrupt=") + (job->interrupt != nullptr ? "1" : "0"));
    appendArg(std::string("place=") + (job->place != nullptr ? "1" : "0"));
    if (job->video_range_count == 0) {
      copyFile(job->video_path, d + "/video");
    } else if (FILE* in = std::fopen(job->video_path, "rb")) {
      std::string bytes;
      for (size_t i = 0; i < job->video_range_count; i++) {
        km_ffmpeg_range range{};
        if (job->read_video_ranges == nullptr) {
          range = job->video_ranges[i];
        } else if (job->read_video_ranges(job->opaque, i, &range, 1) != 0) {
          break;
        }
        std::vector<char> part(static_cast<size_t>(range.length));
        std::fseek(in, static_cast<long>(range.offset), SEEK_SET);
        if (std::fread(part.data(), 1, part.size(), in) == part.size()) {
          bytes.append(part.begin(), part.end());
        }
      }
      std::fclose(in);
      if (FILE* out = std::fopen((d + "/video").c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
      }
    }
    if (job->audio_path != nullptr) copyFile(job->audio_path, d + "/audio");
    if (job->video_time_count > 0) {
      if (FILE* out = std::fopen((d + "/times").c_str(), "wb")) {
        for (size_t i = 0; i < job->video_time_count; i++) {
          const auto v = static_cast<uint64_t>(job->video_times_us[i]);
          for (int b = 0; b < 8; b++) std::fputc(static_cast<int>((v >> (8 * b)) & 0xFF), out);
        }
        std::fclose(out);
      }
    }
  }
  const char* result = std::getenv("KMFAKE_RESULT");
  return result != nullptr ? std::atoi(result) : 0;
}
#endif

#if defined(FAKE_NOOP)
namespace {
long long tempBytes = 0;

int addFile(const char*, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_F) tempBytes += st->st_size;
  return 0;
}

void reportTemp() {
  const char* report = std::getenv("KMFAKE_TEMP_REPORT");
  const char* tmp = std::getenv("TMPDIR");
  if (report == nullptr || tmp == nullptr) return;
  tempBytes = 0;
  nftw(tmp, addFile, 16, FTW_PHYS);
  if (FILE* f = std::fopen(report, "a")) {
    std::fprintf(f, "%lld\n", tempBytes);
    std::fclose(f);
  }
}
}  // namespace

__attribute__((visibility("default"))) int km_ffmpeg_raw_to_mp4(const char*, int, double,
                                                                const char*, int, int, int, int,
                                                                const char*, const char*) {
  reportTemp();
  return 0;
}

__attribute__((visibility("default"))) int km_ffmpeg_convert(const km_ffmpeg_job*) {
  reportTemp();
  return 0;
}
#endif

#if defined(FAKE_NO_LAST_ERROR) || defined(FAKE_NULL_ERROR)
__attribute__((visibility("default"))) int km_ffmpeg_raw_to_mp4(const char*, int, double,
                                                                const char*, int, int, int, int,
                                                                const char*, const char*) {
  return -1;
}
#endif

#if defined(FAKE_NULL_ERROR) || defined(FAKE_NO_ENTRY)
__attribute__((visibility("default"))) const char* km_ffmpeg_last_error() { return nullptr; }
#endif

#if defined(FAKE_INTERRUPT)
__attribute__((visibility("default"))) int km_ffmpeg_raw_to_mp4(const char*, int, double,
                                                                const char*, int, int, int, int,
                                                                const char*, const char*) {
  return 0;
}

__attribute__((visibility("default"))) int km_ffmpeg_convert(const km_ffmpeg_job* job) {
  int (*check)(void*) = job->interrupt;
  void* checkOpaque = job->opaque;
  if (check == nullptr) return 0;
  const char* dir = std::getenv("KMFAKE_DIR");
  if (FILE* f = std::fopen((std::string(dir != nullptr ? dir : ".") + "/called").c_str(), "w")) {
    std::fclose(f);
  }
  for (int i = 0; i < 10000; i++) {
    if (check(checkOpaque) != 0) return -6;
    usleep(1000);
  }
  return -1;
}

__attribute__((visibility("default"))) const char* km_ffmpeg_last_error() {
  return base::kCancelledText;
}
#endif

}  // extern "C"
