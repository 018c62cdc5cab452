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
//   const char* km_ffmpeg_last_error(void);       optional; may return null
//   int km_ffmpeg_remux_to_mp4(const char*, int, double, int, const char*,
//       const char*);                             optional, unused
//   const char* km_ffmpeg_version(void);          optional, on demand
//   void km_ffmpeg_set_interrupt(int (*)(void*), void*);
//                                                 optional; without it a
//                                                 conversion cannot be
//                                                 cancelled half way
//   void km_ffmpeg_set_video_times(const char*, long long);
//                                                 optional; without it the
//                                                 frames go at one rate
//   void km_ffmpeg_set_place(int (*)(void*, const char*, const char*),
//       void*);                                   optional; without it the
//                                                 MP4 replaces whatever is
//                                                 at the output path
// The library must have read its input files by the time the call returns:
// the readers delete them right after.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/output_name.h"
#include "medialib/kmffmpeg.h"

namespace converter::internal {

namespace {

using RawToMp4Func = decltype(&km_ffmpeg_raw_to_mp4);
using RemuxFunc = decltype(&km_ffmpeg_remux_to_mp4);
using TextFunc = decltype(&km_ffmpeg_last_error);
using SetInterruptFunc = decltype(&km_ffmpeg_set_interrupt);
using SetVideoTimesFunc = decltype(&km_ffmpeg_set_video_times);
using SetPlaceFunc = decltype(&km_ffmpeg_set_place);

// Process-wide and never reset; written without a lock (one conversion at a
// time). The handle of a library that opened is kept for the process's life.
struct BridgeState {
  void* handle = nullptr;
  RawToMp4Func rawToMp4 = nullptr;
  RemuxFunc remux = nullptr;
  TextFunc lastError = nullptr;
  SetInterruptFunc setInterrupt = nullptr;
  SetVideoTimesFunc setVideoTimes = nullptr;
  SetPlaceFunc setPlace = nullptr;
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
bool readAt(int fd, void* buf, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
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
  base::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const auto size = static_cast<uint64_t>(st.st_size);
  char bytes[64];
  std::snprintf(bytes, sizeof bytes, "%" PRIu64 " bytes", size);

  ElfW(Ehdr) eh;
  if (size < sizeof eh || !readAt(fd.get(), &eh, sizeof eh, 0)) {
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
  if (!readAt(fd.get(), ph.data(), phSize, eh.e_phoff)) return "program headers unreadable";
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
  bridge.remux = reinterpret_cast<RemuxFunc>(dlsym(handle, "km_ffmpeg_remux_to_mp4"));
  bridge.lastError = reinterpret_cast<TextFunc>(dlsym(handle, "km_ffmpeg_last_error"));
  bridge.setInterrupt =
      reinterpret_cast<SetInterruptFunc>(dlsym(handle, "km_ffmpeg_set_interrupt"));
  bridge.setVideoTimes =
      reinterpret_cast<SetVideoTimesFunc>(dlsym(handle, "km_ffmpeg_set_video_times"));
  bridge.setPlace = reinterpret_cast<SetPlaceFunc>(dlsym(handle, "km_ffmpeg_set_place"));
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
[[maybe_unused]] int km_remux(const char* input, int videoCodec, double fps, int audioCodec,
                              const char* aspect, const char* output) {
  if (bridge.remux == nullptr) return -1;
  return bridge.remux(input, videoCodec, fps, audioCodec, aspect, output);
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

thread_local OutputName* outputName = nullptr;

// The library's placing of finished files, opaque being the OutputName.
int placeByName(void* opaque, const char* temp, const char* output) {
  auto* name = static_cast<OutputName*>(opaque);
  std::string final;
  int err = PlaceFile(temp, output, *name, &final);
  if (err == 0) name->Final = std::move(final);
  return err;
}

}  // namespace

OutputNameScope::OutputNameScope(OutputName* name) : prev_(outputName) { outputName = name; }

OutputNameScope::~OutputNameScope() { outputName = prev_; }

base::Error kmConvert(const std::string& video, int videoCodec, const std::string& audio,
                      int audioCodec, int sampleRate, int channels, bool enhance, double fps,
                      const std::string& aspect, const std::string& output,
                      const VideoTimes* times) {
  if (base::Error err = loadKMFFmpeg()) return err;
  if (Cancelled()) return base::CancelledError();
  // The library polls the conversion's cancel flag while it writes; the
  // check is removed again before the call returns to us.
  const std::atomic<bool>* cancel = CancelFlag();
  struct InterruptScope {
    const std::atomic<bool>* flag;
    InterruptScope(const std::atomic<bool>* f) : flag(f) {
      if (flag != nullptr && bridge.setInterrupt != nullptr) {
        bridge.setInterrupt(
            [](void* opaque) -> int {
              return static_cast<const std::atomic<bool>*>(opaque)->load() ? 1 : 0;
            },
            const_cast<std::atomic<bool>*>(flag));
      }
    }
    ~InterruptScope() {
      if (flag != nullptr && bridge.setInterrupt != nullptr) bridge.setInterrupt(nullptr, nullptr);
    }
  } interrupt{cancel};
  // The placing likewise, for this call only. The library calls it on one
  // of its threads while this one waits in the call.
  OutputName* name = outputName;
  if (name != nullptr) name->Final.clear();
  struct PlaceScope {
    OutputName* name;
    explicit PlaceScope(OutputName* n) : name(n) {
      if (name != nullptr && bridge.setPlace != nullptr) bridge.setPlace(placeByName, name);
    }
    ~PlaceScope() {
      if (name != nullptr && bridge.setPlace != nullptr) bridge.setPlace(nullptr, nullptr);
    }
  } place{name};
  // Private copies for the call: the library sees NUL-terminated strings
  // that live exactly as long as the call.
  const std::string videoArg = video;
  const std::string outputArg = output;
  const std::string audioArg = audio;
  const std::string aspectArg = aspect;
  const std::string timesArg = times != nullptr ? times->path : std::string();
  // The library takes the times for this one call and forgets them.
  if (times != nullptr && bridge.setVideoTimes != nullptr) {
    bridge.setVideoTimes(timesArg.c_str(), static_cast<long long>(times->startUs));
  }
  int result =
      km_call(videoArg.c_str(), videoCodec, fps, audio.empty() ? nullptr : audioArg.c_str(),
              audioCodec, sampleRate, channels, enhance ? 1 : 0,
              aspect.empty() ? nullptr : aspectArg.c_str(), outputArg.c_str());
  if (result >= 0) {
    // A library that cannot be told where (or that did not ask): its own
    // rename put the MP4 at output. This is the one place that says so.
    if (name != nullptr && name->Final.empty()) name->Final = output;
    return {};
  }
  const char* text = km_last_error();
  std::string message = text != nullptr ? text : "";
  // An empty text would read as success: a failed conversion must never be
  // reported as done.
  if (message.empty()) message = kBridgeError;
  return base::Error(
      result == KM_FFMPEG_ECANCELED ? base::ErrorKind::Cancelled : base::ErrorKind::Other,
      std::move(message));
}

}  // namespace converter::internal
