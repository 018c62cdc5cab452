// The bridge to the external media library ("ffmpeg.so" beside the
// executable, or $KMFFMPEG_PATH), which writes the MP4 file from the
// elementary streams the readers prepared. Package-private.
//
// The library is loaded with immediate binding on first use and kept for the
// life of the process; a failed load is tried again, with the path worked
// out anew, by the next conversion. The state is process-wide and unlocked:
// one conversion at a time. A conversion may start the load early, on a
// thread of its own (BackgroundLoad), while it splits the recording.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "converter/converter.h"

namespace converter::internal {

// Loads the library if it is not loaded yet. Fails with "cannot load PATH",
// or with the system's error when the executable's own path is unknown and
// $KMFFMPEG_PATH is not set. Waits first for a BackgroundLoad's thread; when
// that load failed, this one tries again, so the error and the path it names
// are always this call's own.
base::Error loadKMFFmpeg();

// Loads the library on a thread of its own while the caller goes on, so that
// the dynamic loader's work (the library pulls in more than a hundred shared
// objects: a tenth of a second or more) overlaps the split instead of
// following it. Does nothing when the library is loaded or a load is running
// already. The next loadKMFFmpeg takes the outcome; destruction waits for the
// thread (a dynamic load cannot be stopped half way). On the conversion's
// thread only, like everything here.
class BackgroundLoad {
 public:
  BackgroundLoad();
  ~BackgroundLoad();
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
};

// The recorded times of the video frames for the library: a file of
// little-endian 64-bit microseconds, one per frame, and where the first
// frame lies after the audio's first sample (see km_ffmpeg_set_video_times).
struct VideoTimes {
  std::string path;
  int64_t startUs = 0;
};

// Makes the calling thread's kmConvert put the finished MP4 in place by
// *name (see OutputName) for the life of the value; a null name leaves that
// to the library's own rename. Scopes nest; the previous one is back when
// the value goes.
class OutputNameScope {
 public:
  explicit OutputNameScope(OutputName* name);
  ~OutputNameScope();
  OutputNameScope(const OutputNameScope&) = delete;
  OutputNameScope& operator=(const OutputNameScope&) = delete;

 private:
  OutputName* prev_;
};

// Loads the library if needed and has it write the MP4 file at output.
// An empty audio path or aspect is passed as null. With times (null: none),
// a library that takes them times the frames by them; one without the
// export gets the plain call, timed by fps. A failure of the library comes
// back with the library's own last-error text ("ffmpeg library error" when
// it has none to give). Under an OutputNameScope, the MP4 takes its name by
// its rules when the library lets the caller place finished files
// (km_ffmpeg_set_place), and the name's Final is set on success either way:
// to the output path when the library put the MP4 there by its own rename.
base::Error kmConvert(const std::string& video, int videoCodec, const std::string& audio,
                      int audioCodec, int sampleRate, int channels, bool enhance, double fps,
                      const std::string& aspect, const std::string& output,
                      const VideoTimes* times = nullptr);

}  // namespace converter::internal
