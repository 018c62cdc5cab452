#include "medialib/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "medialib/partial_name.h"

namespace medialib {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes what a muxer writes: packets (held when the file is direct, the
// later ones after the earliest have been let go), small fields, and fields
// written back over earlier bytes, as an index or a box size is.
void WriteLikeAMuxer(OutputFile& out, bool direct) {
  std::mt19937 random(7);
  AVIOContext* pb = out.Io();
  avio_wb32(pb, 0);
  avio_write(pb, reinterpret_cast<const unsigned char*>("mdat"), 4);
  out.SetDirect(direct);
  std::vector<int64_t> sizes;
  for (int i = 0; i < 500; i++) {
    // Mostly frames of a few kilobytes, a few of several megabytes, small
    // audio packets between them, and a run of packets so small that more
    // of them are written than the file holds.
    int size = i % 50 == 0 && i < 300 ? (3 << 20) + i
               : i % 3 == 0           ? 300
               : i >= 300             ? 1500
                                      : 2000 + i * 37 % 30000;
    Packet pkt = NewPacket();
    ASSERT_EQ(av_new_packet(pkt.get(), size), 0);
    for (int b = 0; b < size; b++) pkt->data[b] = static_cast<uint8_t>(random());
    out.Hold(pkt.get());
    int64_t at = avio_tell(pb);
    avio_write(pb, pkt->data, pkt->size);
    pkt.reset();  // the muxer lets it go: the file's reference keeps it
    sizes.push_back(at);
    if (i % 40 == 39 && i < 300) {
      // A field written back, as the muxer patches a size.
      int64_t end = avio_tell(pb);
      avio_seek(pb, sizes[i - 20], SEEK_SET);
      avio_wb32(pb, static_cast<unsigned>(i));
      avio_seek(pb, end, SEEK_SET);
    }
    avio_wb32(pb, static_cast<unsigned>(size));
  }
  out.SetDirect(false);
  int64_t end = avio_tell(pb);
  avio_seek(pb, 0, SEEK_SET);
  avio_wb32(pb, static_cast<unsigned>(end));
  avio_seek(pb, end, SEEK_SET);
  for (int i = 0; i < 100000; i++) avio_w8(pb, i & 0xFF);
}

// Direct writes, which write held packets from the packets themselves and
// hold writes back until they fill a megabyte, a seek, or their end, give
// the same file as writes through the I/O buffer.
TEST(OutputFileTest, DirectWritesGiveTheSameFile) {
  base::testing::TempDir dir("medialib-output-", "/tmp");
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    auto out = OutputFile::Create(dir / (direct ? "direct.mp4" : "buffered.mp4"));
    ASSERT_TRUE(out.ok()) << out.error().Message();
    WriteLikeAMuxer(*out, direct);
    ASSERT_TRUE(out->Commit().ok());
  }
  std::string buffered = ReadAll(dir / "buffered.mp4");
  EXPECT_GT(buffered.size(), 16u << 20);
  EXPECT_TRUE(ReadAll(dir / "direct.mp4") == buffered);
}

// The names in folder, sorted.
std::vector<std::string> List(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder renamed while its MP4 is written still gets it, under its name,
// by the file's own rename and by a placing (which is told the paths in the
// folder as now named); a file given up is removed from where it now lies.
TEST(OutputFileTest, ARenamedFolderStillGetsItsFile) {
  base::testing::TempDir dir("medialib-output-", "/tmp");
  namespace fs = std::filesystem;
  struct Told {
    std::string temp, output;
  };
  static Told told;
  const Placement placing{[](void*, const char* temp, const char* output) {
                            told = {temp, output};
                            return rename(temp, output) == 0 ? 0 : errno;
                          },
                          nullptr};
  const struct {
    const char* label;
    bool placing;
    bool commit;
  } cases[] = {
      {"its own rename", false, true},
      {"a placing", true, true},
      {"given up", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path begun = dir / "Videos";
    const fs::path moved = fs::path(dir / "elsewhere") / "Videos.old";
    fs::create_directories(begun);
    fs::create_directories(moved.parent_path());
    told = {};
    {
      auto out = OutputFile::Create(begun / "cam.mp4", {}, c.placing ? placing : Placement{});
      ASSERT_TRUE(out.ok()) << out.error().Message();
      avio_write(out->Io(), reinterpret_cast<const unsigned char*>("head"), 4);
      avio_flush(out->Io());
      fs::rename(begun, moved);
      avio_write(out->Io(), reinterpret_cast<const unsigned char*>(" tail"), 5);
      if (c.commit) {
        base::Error err = out->Commit();
        ASSERT_TRUE(err.ok()) << err.Message();
      }
    }
    if (c.commit) {
      EXPECT_EQ(List(moved), std::vector<std::string>{"cam.mp4"});
      EXPECT_EQ(ReadAll(moved / "cam.mp4"), "head tail");
    } else {
      EXPECT_EQ(List(moved), std::vector<std::string>{});
    }
    if (c.placing) {
      EXPECT_EQ(told.output, (moved / "cam.mp4").string());
      EXPECT_EQ(fs::path(told.temp).parent_path(), moved);
      EXPECT_TRUE(IsPartialMp4Name(fs::path(told.temp).filename().string())) << told.temp;
    }
    EXPECT_FALSE(fs::exists(begun));
    fs::remove_all(dir / "elsewhere");
  }
}

// Partial names fit the folder's longest name; a long output name loses
// bytes from its stem, never inside a character, and keeps its ".mp4", so
// the sweep still knows the file.
TEST(PartialFileNameTest, LongNamesAreShortenedInTheirStem) {
  std::string twoByte;
  for (int i = 0; i < 125; i++) twoByte += "\u00e9";
  const struct {
    const char* label;
    std::string name;
    std::string want;  // the partial name's NAME
  } cases[] = {
      {"short", "cam1.mp4", "cam1.mp4"},
      {"the longest kept whole", std::string(236, 'n') + ".mp4", std::string(236, 'n') + ".mp4"},
      {"one byte too long", std::string(237, 'n') + ".mp4", std::string(236, 'n') + ".mp4"},
      {"255 bytes", std::string(251, 'n') + ".mp4", std::string(236, 'n') + ".mp4"},
      {"two-byte characters", "x" + twoByte + ".mp4", "x" + twoByte.substr(0, 234) + ".mp4"},
      {"no extension", std::string(300, 'n'), std::string(240, 'n')},
      {"an extension as long as the room", "n." + std::string(239, 'e'),
       ("n." + std::string(239, 'e')).substr(0, 240)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string partial = PartialFileName(c.name, "a1b2c3d4", 255);
    EXPECT_EQ(partial, "." + c.want + ".a1b2c3d4.part");
    EXPECT_LE(partial.size(), 255u);
    EXPECT_EQ(IsPartialMp4Name(partial), c.want.ends_with(".mp4"));
  }
}

}  // namespace
}  // namespace medialib
