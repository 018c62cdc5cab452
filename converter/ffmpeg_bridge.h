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

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "converter/converter.h"
#include "converter/fileio.h"
#include "converter/ranges.h"
#include "medialib/kmffmpeg.h"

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

// A run of bytes of a recording: length bytes from offset.
using VideoRange = km_ffmpeg_range;

// The points of a conversion at which the step hook is called.
enum class Step : uint8_t {
  Walked,        // the reader has walked the recording; nothing is copied yet
  CopyingAudio,  // the walk is checked; the audio is copied out next
  AudioCopied,   // the audio is copied out of the recording; the library is next
  LibraryCheck,  // the media library checks whether to stop: before it
                 // starts, for every block it reads and writes, before it
                 // puts the MP4 in place; on the library's threads
};

// For tests that change the recording or the output's folder between the
// steps of a conversion: every conversion started while the hook is set
// calls it at each Step, on the thread the Step names. Empty: none. Set
// and cleared between conversions only.
void SetStepHookForTesting(std::function<void(Step)> hook);
// The hook, or null when none is set.
const std::function<void(Step)>* StepHook();

// One conversion as the library is to make it. What the spans point to
// must stay as it is for the call. Convert fills in the output, aspect,
// enhance, cancel flag and name from its options, and hands that base down
// through the reader, which adds the streams.
struct Job {
  // The video's elementary stream (or, with codec 0, the TDVR program
  // stream): with videoRanges or videoRuns, the byte ranges of the
  // recording that hold it, in order (in an array, or as the reader found
  // them, which the library reads as it goes); without, the whole
  // recording.
  std::span<const VideoRange> videoRanges = {};
  const ByteRanges* videoRuns = nullptr;
  int videoCodec = 0;  // a KM_FFMPEG_VIDEO_ number
  double fps = 0;
  std::string audio = {};  // the raw G.711 file; empty: none
  int audioCodec = -1;
  int sampleRate = 0;
  int channels = 1;
  bool enhance = false;
  std::string aspect = {};  // empty: the stream's own
  std::string output = {};
  // The recorded time of every video frame, in microseconds; empty: the
  // frames go at fps.
  std::span<const int64_t> videoUs = {};
  // Where the file a library without km_ffmpeg_convert is given (the video
  // of the ranges) is written; removed by its owner.
  std::string tempDir = {};
  // The name of the file of the video ranges there ("*" replaced).
  std::string rangesPattern = "video-*";
  // Stops the library at its next check once set; null: never.
  const std::atomic<bool>* cancel = nullptr;
  // The rules by which the MP4 takes its name; null: the library's own
  // rename over output.
  OutputName* name = nullptr;
  // The recording, open since the conversion began, and its state when the
  // walk began: the one source of the video and the audio. Every read of it
  // goes through this descriptor (the library gets one too), and
  // CheckRecording compares the state. Every job has one: the readers and
  // kmConvert stop the program (exit 2) on a job without it.
  const File* recording = nullptr;
  FileState recordingState = {};
  // Writes of the recording since then, seen whatever they do to its state;
  // null: none looked for.
  const WriteWatch* recordingWrites = nullptr;
  // The output's folder, open since the conversion began: the library makes
  // and names the MP4 in it. -1: the folder of output, looked up when the
  // library starts.
  int outputDir = -1;
  // The step hook (StepHook); null: none.
  const std::function<void(Step)>* onStep = nullptr;
};

// The job's recording for one more pass: job.recording shared
// (File::Share), from its start.
base::Result<File> OpenRecording(const Job& job);

// Fails with kRecordingChanged when job.recording's state is no longer
// job.recordingState (or can no longer be told), or when a write of it has
// been seen.
base::Error CheckRecording(const Job& job);

// Calls job.onStep with step, when it is set.
void OnStep(const Job& job, Step step);

// Loads the library if needed and has it write the MP4 file at job.output.
// A library with km_ffmpeg_convert gets the job as it stands. One without it
// gets the single-rate ten-argument call: the video of the ranges written
// to a file in job.tempDir first, the frames at fps, no cancel check while
// it runs, its own rename over the output. An empty audio path or aspect is
// passed as null. A failure of the library comes back with the library's own
// last-error text ("ffmpeg library error" when it has none to give). With a
// name, the MP4 takes its name by its rules when the library takes a job,
// and the name's Final is set on success either way.
base::Error kmConvert(const Job& job);

}  // namespace converter::internal
