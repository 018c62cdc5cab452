// Loading and calling the external media library.
//
// Two layers: the bridge proper (km_load, km_call, km_last_error and two
// entry points nothing calls yet), which holds the library handle and the
// resolved exports in process-wide state, and loadKMFFmpeg / kmConvert, which
// find the library and turn paths, options and failure codes into the
// library's plain arguments and into error values.
//
// The library's exports, in its plain C calling convention:
//   int km_ffmpeg_raw_to_mp4(const char* video, int videoCodec, double fps,
//       const char* audio /* or null */, int audioCodec, int sampleRate,
//       int channels, int enhance, const char* aspect /* or null */,
//       const char* output);                      required; < 0 on failure
//   int km_ffmpeg_convert(const km_ffmpeg_job*);  optional; the whole
//                                                 conversion in one job,
//                                                 used when present
//   const char* km_ffmpeg_last_error(void);       optional; may return null
//   int km_ffmpeg_remux_to_mp4(const char*, int, double, int, const char*,
//       const char*);                             optional, unused
//   const char* km_ffmpeg_version(void);          optional, on demand
// The library must have read its input files by the time the call returns:
// the readers delete them right after. A library without km_ffmpeg_convert
// gets the single-rate call: the video as a file, no frame times, no
// interrupt check and its own rename over the output.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/output_name.h"
#include "converter/timing.h"
#include "medialib/kmffmpeg.h"

namespace converter::internal {

namespace {

using RawToMp4Func = decltype(&km_ffmpeg_raw_to_mp4);
using ConvertFunc = decltype(&km_ffmpeg_convert);
using RemuxFunc = decltype(&km_ffmpeg_remux_to_mp4);
using TextFunc = decltype(&km_ffmpeg_last_error);

// Process-wide and never reset; written without a lock (one conversion at a
// time). The handle of a library that opened is kept for the process's life.
struct BridgeState {
  void* handle = nullptr;
  RawToMp4Func rawToMp4 = nullptr;
  ConvertFunc convert = nullptr;
  RemuxFunc remux = nullptr;
  TextFunc lastError = nullptr;
  TextFunc version = nullptr;
  bool versionResolved = false;
};
BridgeState bridge;

bool loaded = false;

// The thread of a BackgroundLoad, joinable until its load is waited for.
// It alone touches the state above while it runs; joining it hands the state
// back to the conversion's thread.
std::thread loader;

void waitForLoader() {
  if (loader.joinable()) loader.join();
}

const char kBridgeError[] = "ffmpeg library error";

// Reads exactly size bytes at offset; false on a short read or an error.
bool readAt(File& file, void* buf, size_t size, uint64_t offset) {
  auto got = file.ReadAt(static_cast<uint8_t*>(buf), size, offset);
  return got.ok() && *got == size;
}

// True when [offset, offset + length) lies inside a file of size bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) {
  return length <= size && offset <= size - length;
}

// Why the file at path cannot be a whole shared object for this process;
// empty when it may be handed to the dynamic loader. The loader maps each
// segment's file range without checking it against the file's size, and a
// page of a mapping past the end of the file raises SIGBUS when it is
// touched, so a cut file (an unfinished copy) must never reach dlopen. The
// checks follow the ELF header layout (System V ABI, "ELF Header" and
// "Program Header"): the headers, every segment's file bytes and the
// section header table, which the linker writes last, all lie inside the
// file. A file that cannot be opened is left to dlopen to report.
std::string unloadableReason(const char* path) {
  auto file = File::Open(path, O_RDONLY);
  if (!file.ok()) return {};
  struct stat st;
  if (fstat(file->fd(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const auto size = static_cast<uint64_t>(st.st_size);
  char bytes[64];
  std::snprintf(bytes, sizeof bytes, "%" PRIu64 " bytes", size);

  ElfW(Ehdr) eh;
  if (size < sizeof eh || !readAt(*file, &eh, sizeof eh, 0)) {
    return std::string("too short for an ELF header: ") + bytes;
  }
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  const bool native =
      eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      eh.e_ident[EI_DATA] == (__BYTE_ORDER == __LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB);
  if (!native) return "an ELF file of another word size or byte order";
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(ElfW(Phdr))) return "no usable program headers";
  const uint64_t phSize = uint64_t{eh.e_phnum} * eh.e_phentsize;
  if (!inside(eh.e_phoff, phSize, size)) {
    return std::string("program headers beyond the end of the file (") + bytes +
           "): an unfinished copy?";
  }
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!readAt(*file, ph.data(), phSize, eh.e_phoff)) return "program headers unreadable";
  for (size_t i = 0; i < ph.size(); i++) {
    if (!inside(ph[i].p_offset, ph[i].p_filesz, size)) {
      char reason[160];
      std::snprintf(reason, sizeof reason,
                    "segment %zu (bytes %" PRIu64 " to %" PRIu64
                    ") beyond the end of the file (%s): an unfinished copy?",
                    i, uint64_t{ph[i].p_offset}, uint64_t{ph[i].p_offset} + ph[i].p_filesz, bytes);
      return reason;
    }
  }
  if (eh.e_shoff != 0) {
    // A count of 0 with a table present means the real count is in the
    // first entry: at least that one is there.
    const uint64_t shSize = uint64_t{eh.e_shnum == 0 ? 1u : eh.e_shnum} * eh.e_shentsize;
    if (!inside(eh.e_shoff, shSize, size)) {
      return std::string("section headers beyond the end of the file (") + bytes +
             "): an unfinished copy?";
    }
  }
  return {};
}

// Why the last km_load refused its file before opening it; empty when it
// did not. A function's static: a load may run during static
// initialisation of another file.
std::string& refusal() {
  static std::string reason;
  return reason;
}

// Opens the library with immediate binding and resolves its exports: 0 when
// loaded, -1 when it did not open or was refused before opening (the reason
// in refusal), -2 when it lacks km_ffmpeg_raw_to_mp4.
int km_load(const char* path) {
  refusal() = unloadableReason(path);
  if (!refusal().empty()) return -1;
  void* handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) return -1;
  bridge.handle = handle;
  bridge.rawToMp4 = reinterpret_cast<RawToMp4Func>(dlsym(handle, "km_ffmpeg_raw_to_mp4"));
  bridge.convert = reinterpret_cast<ConvertFunc>(dlsym(handle, "km_ffmpeg_convert"));
  bridge.remux = reinterpret_cast<RemuxFunc>(dlsym(handle, "km_ffmpeg_remux_to_mp4"));
  bridge.lastError = reinterpret_cast<TextFunc>(dlsym(handle, "km_ffmpeg_last_error"));
  bridge.version = nullptr;
  bridge.versionResolved = false;
  if (bridge.rawToMp4 == nullptr) {
    // Close a library that cannot serve: the loader finds objects that are
    // still open by their path, so a fixed library put at the same path
    // would otherwise never be seen until the process restarts.
    dlclose(handle);
    bridge = BridgeState{};
    return -2;
  }
  return 0;
}

int km_call(const char* video, int videoCodec, double fps, const char* audio, int audioCodec,
            int sampleRate, int channels, int enhance, const char* aspect, const char* output) {
  return bridge.rawToMp4(video, videoCodec, fps, audio, audioCodec, sampleRate, channels, enhance,
                         aspect, output);
}

const char* km_last_error() {
  if (bridge.lastError == nullptr) return kBridgeError;
  return bridge.lastError();
}

}  // namespace

// Kept for the library's full interface; nothing in the program calls them.
[[maybe_unused]] int km_remux(const char* input, int videoCodec, double fps, int flags,
                              const char* aspect, const char* output) {
  if (bridge.remux == nullptr) return -1;
  return bridge.remux(input, videoCodec, fps, flags, aspect, output);
}

[[maybe_unused]] const char* km_version() {
  if (bridge.handle == nullptr) return "";
  if (!bridge.versionResolved) {
    bridge.version = reinterpret_cast<TextFunc>(dlsym(bridge.handle, "km_ffmpeg_version"));
    bridge.versionResolved = true;
  }
  if (bridge.version == nullptr) return "";
  const char* text = bridge.version();
  return text != nullptr ? text : "";
}

namespace {

// loadKMFFmpeg without waiting for a BackgroundLoad: its thread runs this
// quietly, since the conversion's own load tries again and reports.
base::Error loadNow(bool report) {
  if (loaded) return {};
  auto exe = base::ReadLink("/proc/self/exe");
  std::string name = "ffmpeg.so";
  if (exe.ok()) {
    const std::string& p = *exe;
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        p.compare(dot, std::string::npos, ".exe") == 0) {
      name = "ffmpeg.dll";
    }
  }
  std::string path;
  const char* env = std::getenv("KMFFMPEG_PATH");
  if (env != nullptr && *env != '\0') {
    path = env;
  } else {
    if (!exe.ok()) return exe.error();
    // The program's own path is absolute and clean.
    std::string dir = base::DirName(*exe);
    path = dir;
    if (dir != "/") path += '/';
    path += name;
  }
  if (km_load(path.c_str()) != 0) {
    if (report && !refusal().empty()) {
      base::Logf("media library %s refused: %s", path.c_str(), refusal().c_str());
    }
    return base::Errorf("cannot load %s", path.c_str());
  }
  loaded = true;
  return {};
}

}  // namespace

base::Error loadKMFFmpeg() {
  waitForLoader();
  return loadNow(true);
}

BackgroundLoad::BackgroundLoad() {
  if (loaded || loader.joinable()) return;
  // A failure is left for the conversion's own loadKMFFmpeg to find and
  // report.
  loader = std::thread([] { (void)loadNow(false); });
}

BackgroundLoad::~BackgroundLoad() { waitForLoader(); }

namespace {

// The job's recording; a job without one is the caller's fault.
const File& recordingOf(const Job& job) {
  if (job.recording == nullptr) base::Fatal("converter: a job without its recording");
  return *job.recording;
}

}  // namespace

base::Result<File> OpenRecording(const Job& job) { return recordingOf(job).Share(); }

base::Error CheckRecording(const Job& job) {
  auto now = StateOf(recordingOf(job));
  const bool written = job.recordingWrites != nullptr && job.recordingWrites->Written();
  if (now.ok() && *now == job.recordingState && !written) return {};
  return base::Error(std::string(kRecordingChanged));
}

namespace {
std::function<void(Step)> stepHook;
}  // namespace

void SetStepHookForTesting(std::function<void(Step)> hook) { stepHook = std::move(hook); }

const std::function<void(Step)>* StepHook() { return stepHook ? &stepHook : nullptr; }

void OnStep(const Job& job, Step step) {
  if (job.onStep != nullptr && *job.onStep) (*job.onStep)(step);
}

namespace {

std::string lastElement(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Puts the finished file at temp in place: by job.name's rules when it has
// them, else over output; in job.outputDir when it is held. 0 or an errno
// value, the file then still at temp.
int placeFinished(const Job& job, const char* temp, const char* output) {
  if (job.name != nullptr) {
    std::string final;
    int err = job.outputDir >= 0 ? PlaceFileIn(job.outputDir, temp, output, *job.name, &final)
                                 : PlaceFile(temp, output, *job.name, &final);
    if (err == 0) job.name->Final = std::move(final);
    return err;
  }
  const int ok = job.outputDir >= 0 ? renameat(job.outputDir, lastElement(temp).c_str(),
                                               job.outputDir, lastElement(output).c_str())
                                    : rename(temp, output);
  return ok == 0 ? 0 : errno;
}

// The error of a failed call: the library's own text.
base::Error callError(int result) {
  const char* text = km_last_error();
  std::string message = text != nullptr ? text : "";
  // An empty text would read as success: a failed conversion must never be
  // reported as done.
  if (message.empty()) message = kBridgeError;
  return base::Error(
      result == KM_FFMPEG_ECANCELED ? base::ErrorKind::Cancelled : base::ErrorKind::Other,
      std::move(message));
}

// What the library's callbacks of one call share: the job, whether the
// placing found the recording changed, and where the reading of the job's
// runs is.
struct CallState {
  const Job& job;
  bool changed = false;
  std::optional<ByteRanges::Reader> runs = {};
  size_t nextRun = 0;  // the run that runs gives next
};

// The library's reader of the job's runs (read_video_ranges): forward from
// where the last call left off, or from the first run again.
int readRuns(void* opaque, size_t first, VideoRange* ranges, size_t count) {
  auto* state = static_cast<CallState*>(opaque);
  const ByteRanges& runs = *state->job.videoRuns;
  if (!state->runs || first < state->nextRun) {
    state->runs.emplace(runs);
    state->nextRun = 0;
  }
  uint64_t offset = 0;
  uint64_t length = 0;
  for (; state->nextRun < first; state->nextRun++) {
    if (!state->runs->Next(offset, length)) return EINVAL;
  }
  for (size_t i = 0; i < count; i++, state->nextRun++) {
    if (!state->runs->Next(offset, length)) return EINVAL;
    ranges[i] = {static_cast<int64_t>(offset), static_cast<int64_t>(length)};
  }
  return 0;
}

// A descriptor of fd above the standard ones, for the job's fields, in
// which 0 means none; closed when the value goes. Invalid for fd -1.
base::UniqueFd aboveStandard(int fd) {
  return base::UniqueFd(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// The job as km_ffmpeg_convert takes it; the strings point into job.
int callJob(const Job& job, CallState& state) {
  km_ffmpeg_job j{};
  j.size = sizeof j;
  j.video_path = recordingOf(job).path().c_str();
  j.video_ranges = job.videoRanges.data();
  j.video_range_count = job.videoRanges.size();
  if (job.videoRuns != nullptr) {
    j.video_ranges = nullptr;
    j.video_range_count = static_cast<size_t>(job.videoRuns->runs());
    j.read_video_ranges = readRuns;
  }
  j.video_codec = job.videoCodec;
  j.fps = job.fps;
  j.audio_path = job.audio.empty() ? nullptr : job.audio.c_str();
  j.audio_codec = job.audioCodec;
  j.sample_rate = job.sampleRate;
  j.channels = job.channels;
  j.enhance = job.enhance ? 1 : 0;
  j.aspect = job.aspect.empty() ? nullptr : job.aspect.c_str();
  j.output_path = job.output.c_str();
  j.video_times_us = job.videoUs.data();
  j.video_time_count = job.videoUs.size();
  // The library reads the recording through a descriptor of the one the
  // walk read, and makes the MP4 in the folder held since the start.
  const base::UniqueFd video = aboveStandard(recordingOf(job).fd());
  const base::UniqueFd folder = aboveStandard(job.outputDir);
  if (video.valid()) j.video_fd = video.get();
  if (folder.valid()) j.output_dir_fd = folder.get();
  // The cancel flag, the steps, the name and the recording's check share
  // the one opaque pointer.
  j.opaque = &state;
  if (job.cancel != nullptr || job.onStep != nullptr) {
    j.interrupt = [](void* opaque) {
      const Job& job = static_cast<CallState*>(opaque)->job;
      OnStep(job, Step::LibraryCheck);
      return IsSet(job.cancel) ? 1 : 0;
    };
  }
  // The library has read all it reads by the time it places the MP4: the
  // recording is checked once more before the MP4 takes a name.
  j.place = [](void* opaque, const char* temp, const char* output) {
    auto* state = static_cast<CallState*>(opaque);
    if (CheckRecording(state->job)) {
      state->changed = true;
      return ESTALE;
    }
    return placeFinished(state->job, temp, output);
  };
  return bridge.convert(&j);
}

// Copies the video ranges of the job's recording, in order, into a new
// file in job.tempDir, whose path it adds to created first; returns its
// path.
base::Result<std::string> writeRanges(const Job& job, std::vector<std::string>& created) {
  auto in = OpenRecording(job);
  if (!in.ok()) return in.error();
  auto out = CreateTempFile(job.tempDir, job.rangesPattern);
  if (!out.ok()) return out.error();
  created.push_back(out->path());
  Writer writer(*out);
  Buffer buf(1 << 20);
  auto copy = [&](const VideoRange& r) -> base::Error {
    if (r.offset < 0 || r.length < 0) {
      return base::Errorf("invalid video range in %s", in->path().c_str());
    }
    for (int64_t done = 0; done < r.length;) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(r.length - done, static_cast<int64_t>(buf.size())));
      auto got = in->ReadAt(buf.data(), want, static_cast<uint64_t>(r.offset + done));
      if (!got.ok()) return got.error();
      if (*got < want) return VideoRangesCutShort(in->path());
      if (base::Error err = writer.Write({buf.data(), want})) return err;
      done += static_cast<int64_t>(want);
    }
    return {};
  };
  for (const VideoRange& r : job.videoRanges) {
    if (base::Error err = copy(r)) return err;
  }
  if (job.videoRuns != nullptr) {
    ByteRanges::Reader runs(*job.videoRuns);
    for (uint64_t offset, length; runs.Next(offset, length);) {
      if (base::Error err = copy({static_cast<int64_t>(offset), static_cast<int64_t>(length)})) {
        return err;
      }
    }
  }
  if (base::Error err = writer.Finish()) return err;
  return out->path();
}

// The single-rate ten-argument call for a library without
// km_ffmpeg_convert: the video ranges copied into a file first (the last
// read of the recording, which is checked once more after it).
base::Error callTenArguments(const Job& job) {
  // The file written for the call goes when it returns.
  struct Written {
    std::vector<std::string> paths;
    ~Written() {
      for (const std::string& p : paths) unlink(p.c_str());
    }
  } written;
  std::string video = recordingOf(job).path();
  if (!job.videoRanges.empty() || (job.videoRuns != nullptr && !job.videoRuns->empty())) {
    auto path = writeRanges(job, written.paths);
    if (!path.ok()) {
      if (base::Error changed = CheckRecording(job)) return changed;
      return path.error();
    }
    video = *path;
    if (base::Error err = CheckRecording(job)) return err;
  }
  int result = km_call(video.c_str(), job.videoCodec, job.fps,
                       job.audio.empty() ? nullptr : job.audio.c_str(), job.audioCodec,
                       job.sampleRate, job.channels, job.enhance ? 1 : 0,
                       job.aspect.empty() ? nullptr : job.aspect.c_str(), job.output.c_str());
  if (result < 0) return callError(result);
  return {};
}

}  // namespace

base::Error kmConvert(const Job& job) {
  if (base::Error err = loadKMFFmpeg()) return err;
  if (IsSet(job.cancel)) return base::CancelledError();
  if (job.name != nullptr) job.name->Final.clear();
  if (bridge.convert == nullptr) {
    if (base::Error err = callTenArguments(job)) return err;
  } else {
    CallState state{job};
    if (int result = callJob(job, state); result < 0) {
      // A recording that changed under the library's reads fails as such,
      // whatever the library made of what it read.
      if (result != KM_FFMPEG_ECANCELED && (state.changed || CheckRecording(job))) {
        return base::Error(std::string(kRecordingChanged));
      }
      return callError(result);
    }
  }
  // A library that cannot be told where (or that did not ask): its own
  // rename put the MP4 at output. This is the one place that says so.
  if (job.name != nullptr && job.name->Final.empty()) job.name->Final = job.output;
  return {};
}

}  // namespace converter::internal
