#include "converter/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/file.h"
#include "base/path.h"
#include "base/startcode.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/leftovers.h"
#include "converter/readers.h"

namespace converter {

namespace {

bool contains(const uint8_t* data, size_t n, std::initializer_list<uint8_t> needle) {
  size_t m = needle.size();
  for (size_t i = 0; i + m <= n; i++) {
    if (std::equal(needle.begin(), needle.end(), data + i)) return true;
  }
  return false;
}

// Creates path and its missing parents with mode 0755; existing folders are
// fine, an existing non-folder is an error.
base::Error mkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::OsError("mkdir", path, ENOTDIR);
  }
  // Parents as spelt, not cleaned: a ".." after a symbolic link goes where
  // the file system takes it.
  std::string parent(base::DirNameAsSpelt(path));
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = mkdirAll(parent)) return err;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    // Lost a race with another creator, or a path such as "a/." that names
    // an existing folder: both are fine.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::OsError("mkdir", path, e);
  }
  return {};
}

}  // namespace

std::string_view String(Format format) {
  // In the order of the enumeration.
  static constexpr std::string_view kNames[] = {"unknown", "bv", "tdvr", "xmeye"};
  size_t i = static_cast<size_t>(format);
  return i < std::size(kNames) ? kNames[i] : kNames[0];
}

namespace {

// The format of the recording open as file, at path; the read's error when
// its first bytes cannot be read.
base::Result<Format> detectFormat(internal::File& file, const std::string& path) {
  uint8_t buf[4096] = {};
  // What one read from the start delivers is all that is looked at.
  auto got = file.ReadAt(buf, sizeof buf, 0);
  if (!got.ok()) return got.error();
  const size_t n = *got;

  if (n >= 4) {
    if (internal::le32(buf) == internal::kBVHeadMagic) return Format::BV;
  }
  if (n >= 112 && buf[0] == 0 && buf[1] == 0 && buf[2] == 1 && buf[3] == 0xBA) {
    // The recorder's marker must stand within bytes 112 to 160.
    size_t limit = std::min<size_t>(n, 160);
    for (size_t p = 112; p + 4 <= limit; p++) {
      if (std::memcmp(buf + p, "TDST", 4) == 0) return Format::TDVR;
    }
  }
  for (uint8_t type : {internal::kXMInfoPacket, internal::kXMAudioPacket, internal::kXMKeyPacket,
                       internal::kXMFramePacket}) {
    if (contains(buf, n, {0, 0, 1, type})) return Format::XMeye;
  }
  if (n >= 5 && std::memcmp(buf, "264DV", 5) == 0) return Format::XMeye;
  if (base::HasExtension(path, {".h264", ".h265", ".264", ".265"}) &&
      base::FindStartCode(buf, buf + n) != buf + n) {
    return Format::XMeye;
  }
  return Format::Unknown;
}

}  // namespace

Format DetectFormat(const std::string& path) {
  auto file = internal::File::OpenInput(path);
  if (!file.ok()) return Format::Unknown;
  // A read error just means nothing was recognised.
  auto format = detectFormat(*file, path);
  return format.ok() ? *format : Format::Unknown;
}

bool IsRecordingName(std::string_view path) {
  for (std::string_view ext : kRecordingExtensions) {
    if (base::HasExtension(path, {ext})) return true;
  }
  return false;
}

base::Error Convert(const std::string& input, const std::string& output, const Options& options) {
  if (internal::IsSet(options.Cancel)) return base::CancelledError();
  if (base::SameFile(input.c_str(), output.c_str())) {
    return base::Errorf("output file %s is the input file itself", output.c_str());
  }
  // An input that is missing or cannot be read says so with the system's
  // reason, not as a format nobody knows. Only regular files are recordings:
  // the open does not wait (a named pipe), and anything else is refused.
  // This one descriptor is what the whole conversion reads.
  auto in = internal::File::OpenInput(input, options.Cancel);
  if (!in.ok()) return in.error();
  auto state = internal::StateOf(*in);
  if (!state.ok()) return state.error();
  const internal::WriteWatch writes(*in);
  auto format = detectFormat(*in, input);
  if (!format.ok()) return format.error();
  if (*format == Format::Unknown) return base::Error("unknown input format");
  // The media library loads while the reader splits the recording; the
  // reader's kmConvert waits for it, and only then reports a failed load.
  internal::BackgroundLoad load;
  const std::string folder(base::DirNameAsSpelt(output));
  if (base::Error err = mkdirAll(folder)) return err;
  // Held from here on: the MP4 goes into this folder, wherever it is moved.
  auto dir = internal::File::Open(folder, O_PATH | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  const internal::Job common = {.enhance = options.Enhance,
                                .aspect = options.Aspect,
                                .output = output,
                                .cancel = options.Cancel,
                                .name = options.Name,
                                .recording = &*in,
                                .recordingState = *state,
                                .recordingWrites = &writes,
                                .outputDir = dir->fd(),
                                .onStep = internal::StepHook()};
  switch (*format) {
    case Format::BV:
      return internal::bvConvert(common);
    case Format::TDVR:
      return internal::tdvrConvert(common);
    case Format::XMeye:
      return internal::xmeyeConvert(common);
    case Format::Unknown:
      break;
  }
  return base::Error("unsupported format");
}

void RemoveStaleTempDirs() { internal::RemoveStaleTempDirs(); }

void RemoveStalePartialFiles(const std::string& outputFolder) {
  if (!outputFolder.empty()) internal::RemoveStalePartialFiles(outputFolder);
}

namespace internal {

base::Error checkFrameRate(const char* format, double fps) {
  if (fps >= kMinFrameRate && fps <= kMaxFrameRate) return {};
  return base::Errorf("%s timestamps give an impossible frame rate (%g fps)", format, fps);
}

}  // namespace internal

}  // namespace converter
