// End to end, with the media library loaded: a recording that changes while
// it is converted (written, truncated, grown, replaced or removed, between
// the engine's steps or while the library reads it), one that a desktop
// renames, moves, links or tags meanwhile without touching its bytes, one
// that cannot be read, and an output folder renamed while the recording is
// walked. Each conversion either fails with the one message and leaves
// nothing (no MP4, no partial file, no temporary folder, an older MP4 as it
// was), or writes the MP4 of the recording as it was walked, byte for byte.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "converter/converter.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/output_name.h"
#include "converter/testing/recordings.h"
#include "medialib/testing/mp4_probe.h"

namespace converter {
namespace {

namespace fs = std::filesystem;
namespace ct = converter::testing;

enum class Kind { BV, XMeye, TDVR };

struct Recorder {
  const char* label;
  Kind kind;
  const char* name;
};

const Recorder kRecorders[] = {
    {"BV", Kind::BV, "rec.avi"},
    {"XMeye", Kind::XMeye, "rec.h264"},
    {"TDVR", Kind::TDVR, "rec.mp4"},
};

ct::Bytes makeRecording(Kind kind, const ct::Media& media) {
  switch (kind) {
    case Kind::BV:
      return ct::MakeBV(media);
    case Kind::XMeye:
      return ct::MakeXMeye(media);
    case Kind::TDVR:
      return ct::MakeTDVR(media);
  }
  return {};
}

std::vector<std::string> list(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RecordingChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KMFFMPEG_PATH", KM_MEDIALIB_PATH, 1);
    fs::create_directory(dir_ / "tmp");
    fs::create_directory(dir_ / "out");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }

  void TearDown() override {
    internal::SetStepHookForTesting({});
    internal::SetReadFaultForTesting(nullptr);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a temporary folder was left behind";
    unsetenv("TMPDIR");
  }

  // The recording of kind with the fixtures' second repeated, and another
  // of the same kind that differs from it (another law).
  ct::Bytes recording(Kind kind, ct::Law law = ct::Law::ALaw, int seconds = 3) {
    auto media = ct::LoadMedia(ct::Codec::H264, law, seconds);
    EXPECT_TRUE(media.ok()) << media.error().Message();
    return media.ok() ? makeRecording(kind, *media) : ct::Bytes();
  }

  std::string put(const std::string& name, const ct::Bytes& data) {
    std::string path = (dir_ / name).string();
    EXPECT_FALSE(ct::WriteFile(path, data));
    return path;
  }

  ct::Bytes read(const fs::path& path) {
    auto bytes = ct::ReadFile(path.string());
    return bytes.ok() ? *bytes : ct::Bytes();
  }

  // Converts input into out/rec.mp4 as the program does: by the output's
  // rules, replacing only the file there now.
  base::Error convert(const std::string& input, const std::string& output) {
    OutputName name{StampOf(output), {}, {}};
    Options options;
    options.Name = &name;
    base::Error err = Convert(input, output, options);
    final_ = name.Final;
    return err;
  }

  base::testing::TempDir folder_{"recording-changes-", "/tmp"};
  fs::path dir_ = folder_.path();
  std::string final_;
};

// What a conversion with the change gives.
enum class Outcome {
  Fails,     // kRecordingChanged, nothing left, an older MP4 as it was
  Converts,  // the walked recording's MP4, byte for byte
};

// What happens to the recording at path, of size bytes: other is another
// recording. Returns a reason when the file system cannot make the change
// (the row is then skipped), else empty.
struct Change {
  const char* label;
  std::function<std::string(const std::string& path, size_t size, const ct::Bytes& other)> apply;
  Outcome outcome;
};

// The system's text for a failed call, or empty.
std::string failed(bool ok, const char* what) {
  return ok ? std::string() : std::string(what) + ": " + std::strerror(errno);
}

std::string rewriteInPlace(const std::string& path, size_t size) {
  // Bytes written into the middle, the file's size and modification time
  // then set back as they were (rsync --inplace -t): only its change time
  // tells, and so it does for every change below that leaves the bytes.
  struct stat before;
  if (stat(path.c_str(), &before) != 0) return failed(false, "stat");
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failed(false, "open");
  std::vector<uint8_t> junk(std::min<size_t>(size / 3, 64 << 10), 0x55);
  const bool written = pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(size / 3)) ==
                       static_cast<ssize_t>(junk.size());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  const bool timed = futimens(fd, times) == 0;
  close(fd);
  return written && timed ? "" : failed(false, "rewrite");
}

const Change kChanges[] = {
    {"renamed over by another recording",
     [](const std::string& path, size_t, const ct::Bytes& other) {
       if (ct::WriteFile(path + ".new", other)) return std::string("cannot write");
       return failed(rename((path + ".new").c_str(), path.c_str()) == 0, "rename");
     },
     Outcome::Fails},
    {"rewritten with another recording",
     [](const std::string& path, size_t, const ct::Bytes& other) {
       return ct::WriteFile(path, other) ? std::string("cannot write") : std::string();
     },
     Outcome::Fails},
    {"truncated to half",
     [](const std::string& path, size_t size, const ct::Bytes&) {
       return failed(truncate(path.c_str(), static_cast<off_t>(size / 2)) == 0, "truncate");
     },
     Outcome::Fails},
    {"appended to",
     [](const std::string& path, size_t, const ct::Bytes& other) {
       int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       const bool ok = fd >= 0 && write(fd, other.data(), 4096) == 4096;
       if (fd >= 0) close(fd);
       return failed(ok, "append");
     },
     Outcome::Fails},
    {"deleted",
     [](const std::string& path, size_t, const ct::Bytes&) {
       return failed(unlink(path.c_str()) == 0, "unlink");
     },
     Outcome::Fails},
    // What a desktop does to a file without touching its bytes.
    {"read by another program",
     [](const std::string& path, size_t size, const ct::Bytes&) {
       auto bytes = ct::ReadFile(path);
       return bytes.ok() && bytes->size() == size ? std::string() : std::string("cannot read");
     },
     Outcome::Converts},
    {"renamed in its folder",
     [](const std::string& path, size_t, const ct::Bytes&) {
       return failed(rename(path.c_str(), (path + ".renamed").c_str()) == 0, "rename");
     },
     Outcome::Converts},
    {"moved to another folder",
     [](const std::string& path, size_t, const ct::Bytes&) {
       const std::string moved = fs::path(path).parent_path() / "tmp" / "moved";
       return failed(rename(path.c_str(), moved.c_str()) == 0, "rename");
     },
     Outcome::Converts},
    {"linked to",
     [](const std::string& path, size_t, const ct::Bytes&) {
       unlink((path + ".link").c_str());
       return failed(link(path.c_str(), (path + ".link").c_str()) == 0, "link");
     },
     Outcome::Converts},
    {"made read-only",
     [](const std::string& path, size_t, const ct::Bytes&) {
       return failed(chmod(path.c_str(), 0444) == 0, "chmod");
     },
     Outcome::Converts},
    {"given another owner",
     [](const std::string& path, size_t, const ct::Bytes&) {
       if (geteuid() != 0) return std::string("only root may give a file away");
       return failed(chown(path.c_str(), 65534, 65534) == 0, "chown");
     },
     Outcome::Converts},
    {"tagged with an extended attribute",
     [](const std::string& path, size_t, const ct::Bytes&) {
       return failed(setxattr(path.c_str(), "user.tag", "seen", 4, 0) == 0, "setxattr");
     },
     Outcome::Converts},
    {"its access time set",
     [](const std::string& path, size_t, const ct::Bytes&) {
       const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
       return failed(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat");
     },
     Outcome::Converts},
    // Seen as a write, not by the file's status.
    {"overwritten in place, its times set back",
     [](const std::string& path, size_t size, const ct::Bytes&) {
       return rewriteInPlace(path, size);
     },
     Outcome::Fails},
};

struct Moment {
  const char* label;
  internal::Step step;
  int nth;  // the step's nth call
};

const Moment kMoments[] = {
    {"after the walk", internal::Step::Walked, 1},
    // After the walk's check, before the audio is read: a cut is seen as
    // a change, not as damage.
    {"before the audio is copied", internal::Step::CopyingAudio, 1},
    // The first check comes before the library opens anything; the second
    // once it has read the start of the video.
    {"while the library reads", internal::Step::LibraryCheck, 2},
};

TEST_F(RecordingChangesTest, ARecordingChangedWhileItIsConvertedFailsAndLeavesNothing) {
  const std::string output = (dir_ / "out" / "rec.mp4").string();
  const ct::Bytes older = {'o', 'l', 'd', 'e', 'r'};
  for (const Recorder& r : kRecorders) {
    SCOPED_TRACE(r.label);
    const ct::Bytes data = recording(r.kind);
    const ct::Bytes other = recording(r.kind, ct::Law::MuLaw);
    ASSERT_NE(data, other);
    // The MP4 of the recording as it stands.
    const std::string input = put(r.name, data);
    ASSERT_FALSE(convert(input, output)) << "unchanged";
    const ct::Bytes want = read(output);
    ASSERT_FALSE(want.empty());
    for (const Moment& m : kMoments) {
      for (const Change& c : kChanges) {
        SCOPED_TRACE(std::string(m.label) + ", " + c.label);
        unlink(input.c_str());
        put(r.name, data);
        ASSERT_FALSE(ct::WriteFile(output, older));
        std::atomic<int> calls{0};
        std::atomic<bool> changed{false};
        std::string refused;
        internal::SetStepHookForTesting([&](internal::Step step) {
          if (step == m.step && ++calls == m.nth) {
            refused = c.apply(input, data.size(), other);
            changed = true;
          }
        });
        base::Error err = convert(input, output);
        internal::SetStepHookForTesting({});
        fs::remove(dir_ / "tmp" / "moved");
        ASSERT_TRUE(changed) << "the change was never made";
        if (!refused.empty()) {
          // NOTE: a file system without extended attributes (tmpfs without
          // user.* ones) cannot make that change; the row then says so.
          std::printf("skipped \"%s\" %s: %s\n", c.label, m.label, refused.c_str());
          continue;
        }
        switch (c.outcome) {
          case Outcome::Fails:
            EXPECT_EQ(err.Message(), kRecordingChanged);
            EXPECT_EQ(read(output), older) << "the older MP4 was touched";
            break;
          case Outcome::Converts:
            ASSERT_FALSE(err) << err.Message();
            EXPECT_EQ(read(output), want) << "not the walked recording's MP4";
            break;
        }
        EXPECT_EQ(list(dir_ / "out"), std::vector<std::string>{"rec.mp4"});
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a temporary folder was left behind";
      }
    }
  }
}

// A recording still being copied when it is added: while it grows, its
// conversion fails; once it has stopped, what is there converts with its
// sound and its picture of one length.
TEST_F(RecordingChangesTest, ARecordingStillGrowingFailsAndOneCutShortConvertsWhole) {
  const std::string output = (dir_ / "out" / "rec.mp4").string();
  for (const Recorder& r : kRecorders) {
    SCOPED_TRACE(r.label);
    auto media = ct::LoadMedia(ct::Codec::H264, ct::Law::ALaw, 3);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    const ct::Bytes whole = makeRecording(r.kind, *media);
    const size_t copied = whole.size() * 2 / 3;
    const std::string input = put(r.name, ct::Bytes(whole.begin(), whole.begin() + copied));

    // The copy goes on, a block at a time, until the conversion is over.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread copy([&] {
      int fd = open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      for (size_t at = copied; !stop && fd >= 0; at = std::min<size_t>(at + 512, whole.size())) {
        const size_t n = std::min<size_t>(512, whole.size() - at);
        if (n > 0 && ::write(fd, whole.data() + at, n) > 0) ++blocks;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd >= 0) close(fd);
    });
    // The walk has begun by the time it ends: the file has grown since, at
    // least once more.
    internal::SetStepHookForTesting([&](internal::Step step) {
      if (step != internal::Step::Walked) return;
      const int seen = blocks;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (blocks == seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    base::Error err = convert(input, output);
    internal::SetStepHookForTesting({});
    stop = true;
    copy.join();
    EXPECT_EQ(err.Message(), kRecordingChanged);
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));

    // Stopped part way: the part converts, sound and picture together.
    fs::resize_file(input, copied);
    ASSERT_FALSE(convert(input, output)) << "cut short";
    medialib::testing::Mp4Probe p = medialib::testing::ProbeMp4(output);
    ASSERT_EQ(p.Error, "");
    EXPECT_GT(p.VideoPackets, 0);
    EXPECT_EQ(p.DecodeErrors, 0);
    EXPECT_NEAR(p.AudioDuration, p.VideoDuration, 1 / media->fps + 0.01);
    fs::remove(output);
  }
}

// A disk that fails to read (a failing USB stick) says so as the system
// does, wherever the read fails, and leaves nothing.
TEST_F(RecordingChangesTest, AReadErrorIsTheSystemsError) {
  const std::string output = (dir_ / "out" / "rec.mp4").string();
  struct Fault {
    const char* label;
    internal::Step after;  // the fault starts with this step; LibraryCheck: at once
    uint64_t from;         // and meets the reads from this offset on
  } faults[] = {
      {"its first bytes", internal::Step::LibraryCheck, 0},
      // The walk reads in chunks of up to a megabyte.
      {"in the middle of the walk", internal::Step::LibraryCheck, 1 << 20},
      {"while its audio is copied out", internal::Step::Walked, 0},
  };
  static std::atomic<bool> active;
  static std::atomic<uint64_t> from;
  static std::string* faulty = nullptr;
  for (const Recorder& r : kRecorders) {
    SCOPED_TRACE(r.label);
    // Longer than a chunk of the walk.
    const ct::Bytes data = recording(r.kind, ct::Law::ALaw, 100);
    ASSERT_GT(data.size(), size_t{1} << 20);
    const std::string input = put(r.name, data);
    std::string path = input;
    faulty = &path;
    for (const Fault& f : faults) {
      SCOPED_TRACE(f.label);
      ASSERT_FALSE(ct::WriteFile(output, {'o', 'l', 'd'}));
      active = f.after == internal::Step::LibraryCheck;
      from = f.from;
      internal::SetStepHookForTesting([&](internal::Step step) {
        if (step == f.after) active = true;
      });
      internal::SetReadFaultForTesting([](const std::string& p, uint64_t offset) {
        return active && p == *faulty && offset >= from ? EIO : 0;
      });
      base::Error err = convert(input, output);
      internal::SetReadFaultForTesting(nullptr);
      internal::SetStepHookForTesting({});
      EXPECT_EQ(err.Message(), "read " + input + ": Input/output error");
      EXPECT_EQ(read(output), (ct::Bytes{'o', 'l', 'd'}));
      EXPECT_EQ(list(dir_ / "out"), std::vector<std::string>{"rec.mp4"});
    }
    faulty = nullptr;
  }
}

// The output's folder renamed while the recording is walked (mv ~/Videos
// ~/Videos-renamed): the MP4 goes into it under its new name.
TEST_F(RecordingChangesTest, TheOutputFolderRenamedDuringTheWalkGetsTheMP4) {
  for (const Recorder& r : kRecorders) {
    SCOPED_TRACE(r.label);
    const std::string input = put(r.name, recording(r.kind));
    const std::string output = (dir_ / "out" / "rec.mp4").string();
    ASSERT_FALSE(convert(input, output));
    const ct::Bytes want = read(output);
    fs::remove(output);
    for (bool named : {true, false}) {
      SCOPED_TRACE(named ? "by the output's rules" : "over the output path");
      internal::SetStepHookForTesting([&](internal::Step step) {
        if (step == internal::Step::Walked) fs::rename(dir_ / "out", dir_ / "renamed");
      });
      base::Error err = named ? convert(input, output) : Convert(input, output, {});
      internal::SetStepHookForTesting({});
      ASSERT_FALSE(err) << err.Message();
      EXPECT_FALSE(fs::exists(dir_ / "out"));
      EXPECT_EQ(list(dir_ / "renamed"), std::vector<std::string>{"rec.mp4"});
      EXPECT_EQ(read(dir_ / "renamed" / "rec.mp4"), want);
      if (named) {
        EXPECT_EQ(final_, (dir_ / "renamed" / "rec.mp4").string());
      }
      fs::remove_all(dir_ / "renamed");
      fs::create_directory(dir_ / "out");
    }
  }
}

}  // namespace
}  // namespace converter
