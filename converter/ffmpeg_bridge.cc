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
// The library must have read its input files by the time the call returns:
// the readers delete them right after.

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/path.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "medialib/kmffmpeg.h"

namespace converter::internal {

namespace {

using RawToMp4Func = decltype(&km_ffmpeg_raw_to_mp4);
using RemuxFunc = decltype(&km_ffmpeg_remux_to_mp4);
using TextFunc = decltype(&km_ffmpeg_last_error);
using SetInterruptFunc = decltype(&km_ffmpeg_set_interrupt);

// Process-wide and never reset; written without a lock (one conversion at a
// time). The handle of a library that opened is kept for the process's life.
struct BridgeState {
  void* handle = nullptr;
  RawToMp4Func rawToMp4 = nullptr;
  RemuxFunc remux = nullptr;
  TextFunc lastError = nullptr;
  SetInterruptFunc setInterrupt = nullptr;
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

// Opens the library with immediate binding and resolves its exports: 0 when
// loaded, -1 when it did not open, -2 when it lacks km_ffmpeg_raw_to_mp4.
int km_load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) return -1;
  bridge.handle = handle;
  bridge.rawToMp4 = reinterpret_cast<RawToMp4Func>(dlsym(handle, "km_ffmpeg_raw_to_mp4"));
  bridge.remux = reinterpret_cast<RemuxFunc>(dlsym(handle, "km_ffmpeg_remux_to_mp4"));
  bridge.lastError = reinterpret_cast<TextFunc>(dlsym(handle, "km_ffmpeg_last_error"));
  bridge.setInterrupt =
      reinterpret_cast<SetInterruptFunc>(dlsym(handle, "km_ffmpeg_set_interrupt"));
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

// loadKMFFmpeg without waiting for a BackgroundLoad: its thread runs this.
base::Error loadNow() {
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
  if (km_load(path.c_str()) != 0) return base::Errorf("cannot load %s", path.c_str());
  loaded = true;
  return {};
}

}  // namespace

base::Error loadKMFFmpeg() {
  waitForLoader();
  return loadNow();
}

BackgroundLoad::BackgroundLoad() {
  if (loaded || loader.joinable()) return;
  // A failure is left for the conversion's own loadKMFFmpeg to find and
  // report.
  loader = std::thread([] { (void)loadNow(); });
}

BackgroundLoad::~BackgroundLoad() { waitForLoader(); }

base::Error kmConvert(const std::string& video, int videoCodec, const std::string& audio,
                      int audioCodec, int sampleRate, int channels, bool enhance, double fps,
                      const std::string& aspect, const std::string& output) {
  if (base::Error err = loadKMFFmpeg()) return err;
  if (Cancelled()) return base::Error(kCancelled);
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
  // Private copies for the call: the library sees NUL-terminated strings
  // that live exactly as long as the call.
  const std::string videoArg = video;
  const std::string outputArg = output;
  const std::string audioArg = audio;
  const std::string aspectArg = aspect;
  int result =
      km_call(videoArg.c_str(), videoCodec, fps, audio.empty() ? nullptr : audioArg.c_str(),
              audioCodec, sampleRate, channels, enhance ? 1 : 0,
              aspect.empty() ? nullptr : aspectArg.c_str(), outputArg.c_str());
  if (result >= 0) return {};
  const char* text = km_last_error();
  std::string message = text != nullptr ? text : "";
  // An empty text would read as success: a failed conversion must never be
  // reported as done.
  if (message.empty()) message = kBridgeError;
  return base::Error(std::move(message));
}

}  // namespace converter::internal
