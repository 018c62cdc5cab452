/*
 * Opens the recording or file named by a path and hands the open File to the matching internal
 * reader, for that one call. Open failures come back as the reader's error, with two exceptions:
 * detectElementaryCodec returns 0 and detectG711 returns "pcm_alaw". The two convert forms go
 * through convertHeld, which attaches the open file and its state to the job before the converter
 * runs.
 */
#include "converter/testing/by_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <utility>

namespace converter::testing {

using internal::File;

namespace {

// convert on job, with the recording at input held.
base::Error convertHeld(const std::string& input, internal::Job job,
                        base::Error (*convert)(const internal::Job&)) {
  auto file = File::OpenInput(input, job.cancel);
  if (!file.ok()) return file.error();
  // StateOf is taken before converting so the job carries both the file and its state; if it
  // fails, no conversion starts.
  auto state = internal::StateOf(*file);
  if (!state.ok()) return state.error();
  // job is a by-value copy pointing at the local file, so this pointer is valid only until convert
  // returns and never reaches the caller.
  job.recording = &*file;
  job.recordingState = *state;
  return convert(job);
}

}  // namespace

base::Error bvConvert(const std::string& input, internal::Job job) {
  return convertHeld(input, std::move(job), internal::bvConvert);
}

base::Error tdvrConvert(const std::string& input, internal::Job job) {
  return convertHeld(input, std::move(job), internal::tdvrConvert);
}

base::Result<internal::XMSplit> parseXM(const std::string& input, const std::atomic<bool>* cancel) {
  auto file = File::OpenInput(input, cancel);
  if (!file.ok()) return file.error();
  return internal::parseXM(*file);
}

base::Result<std::vector<uint8_t>> readVideoRanges(const std::string& path,
                                                   const internal::ByteRanges& ranges,
                                                   size_t limit) {
  auto in = File::OpenInput(path);
  if (!in.ok()) return in.error();
  return internal::readVideoRanges(*in, ranges, limit);
}

int detectElementaryCodec(const std::string& path) {
  // Plain File::Open is used here instead of OpenInput, and any open or read failure maps to 0
  // rather than an error.
  auto file = File::Open(path, O_RDONLY);
  if (!file.ok()) return 0;
  internal::Buffer buf(internal::kCodecProbeBytes);
  auto got = file->ReadUpTo(buf.data(), buf.size());
  if (!got.ok()) return 0;
  // Only the *got bytes actually read are probed, so a file shorter than kCodecProbeBytes is
  // probed on its real length.
  return internal::detectElementaryCodec(std::span<const uint8_t>(buf.data(), *got));
}

int detectElementaryCodec(const std::string& path, const internal::ByteRanges& ranges) {
  auto file = File::Open(path, O_RDONLY);
  if (!file.ok()) return 0;
  return internal::detectElementaryCodec(*file, ranges);
}

base::Result<internal::PsTimes> tdvrTimes(const std::string& input,
                                          const std::atomic<bool>* cancel) {
  auto in = File::OpenInput(input, cancel);
  if (!in.ok()) return in.error();
  return internal::tdvrTimes(*in);
}

base::Result<int64_t> extractMPEGPSAudio(const std::string& input, const std::string& audioPath,
                                         const std::atomic<bool>* cancel) {
  auto in = File::OpenInput(input, cancel);
  if (!in.ok()) return in.error();
  return internal::extractMPEGPSAudio(*in, audioPath);
}

std::string detectG711(const std::string& input, const std::atomic<bool>* cancel) {
  auto in = File::OpenInput(input, cancel);
  // An unopenable input yields "pcm_alaw", which callers cannot tell apart from a detected A-law
  // stream.
  if (!in.ok()) return "pcm_alaw";
  return internal::detectG711(*in);
}

base::Result<internal::ProgramStreamLength> wholeProgramStreamLength(const std::string& input) {
  auto file = File::OpenInput(input);
  if (!file.ok()) return file.error();
  struct stat st;
  // The size comes from the open descriptor, so the length covers the file as it is at this
  // moment; errno is read right after fstat fails.
  if (fstat(file->fd(), &st) != 0) return base::OsError("stat", input, errno);
  return internal::wholeProgramStreamLength(*file, static_cast<uint64_t>(st.st_size));
}

}  // namespace converter::testing
