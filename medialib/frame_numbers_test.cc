#include "medialib/frame_numbers.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "medialib/annexb.h"
#include "medialib/av.h"

namespace medialib {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Data(const std::string& name) { return std::string(KM_MEDIALIB_TESTDATA) + "/" + name; }

// The access units of a stream in the form the library hands them on.
std::vector<Bytes> AccessUnits(const std::string& path, bool lengthPrefixed) {
  AnnexBReader reader(AnnexBReader::kMaxUnit, AnnexBReader::kBlock, AnnexBReader::Packets::kCopied);
  base::Error err = reader.Open(path.c_str(), false, lengthPrefixed);
  EXPECT_TRUE(err.ok()) << err.Message();
  std::vector<Bytes> out;
  for (Packet pkt = NewPacket();;) {
    bool got = false;
    err = reader.Next(pkt.get(), &got);
    EXPECT_TRUE(err.ok()) << err.Message();
    if (!got || err) break;
    out.emplace_back(pkt->data, pkt->data + pkt->size);
  }
  return out;
}

// The pictures libavcodec's decoder shows of an Annex-B stream: a checksum
// of each one's luma, and the decode calls that failed.
struct Pictures {
  std::vector<uint32_t> luma;
  int errors = 0;
};

Pictures Decode(const std::vector<Bytes>& units) {
  Pictures out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  EXPECT_NE(codec, nullptr);
  if (!codec) return out;
  CodecContext decoder(avcodec_alloc_context3(codec));
  decoder->thread_count = 1;
  EXPECT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
  Packet pkt = NewPacket();
  Frame frame = NewFrame();
  auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      uint32_t sum = 0;
      for (int y = 0; y < frame->height; y++) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < frame->width; x++) sum = sum * 31 + row[x];
      }
      out.luma.push_back(sum);
      if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) out.errors++;
      av_frame_unref(frame.get());
    }
  };
  for (const Bytes& unit : units) {
    EXPECT_EQ(av_new_packet(pkt.get(), static_cast<int>(unit.size())), 0);
    std::memcpy(pkt->data, unit.data(), unit.size());
    if (avcodec_send_packet(decoder.get(), pkt.get()) < 0) out.errors++;
    av_packet_unref(pkt.get());
    receive();
  }
  avcodec_send_packet(decoder.get(), nullptr);
  receive();
  return out;
}

// A recorder's stream that lost pictures: the ones at the indices dropped
// never reach the file. Every picture that remains is shown; those after a
// gap through frame number 0 only once the numbers are closed up, and
// nothing else is changed.
TEST(FrameNumbersTest, ClosesGapsThroughZeroSoThatEveryPictureIsShown) {
  struct Case {
    const char* label;
    const char* stream;
    std::set<size_t> dropped;
    int hiddenBefore;  // pictures the decoder does not show as it stands
    int renumbered;    // access units given new numbers
  } cases[] = {
      {"nothing lost", "video-1ref.h264", {}, 0, 0},
      {"a picture lost, not numbered 0", "video-1ref.h264", {10}, 0, 0},
      {"a gap up to 0", "video-1ref.h264", {14, 15}, 0, 0},
      // Numbered 15, 0, 1, 2 after the one at 13.
      {"the picture numbered 0 lost", "video-1ref.h264", {16}, 14, 33},
      {"a gap from 14 to 1", "video-1ref.h264", {15, 16}, 13, 33},
      // The picture numbered 0 lost at every wrap: once the first gap is
      // closed, the later ones end at 0 and stay.
      {"three gaps through 0", "video-1ref.h264", {16, 32, 48}, 29, 31},
      // Three reference pictures, an IDR picture every 25: the IDR picture
      // starts the numbers again.
      {"gaps on both sides of an IDR picture", "video.h264", {16, 41}, 16, 16},
      {"four slices a picture", "video-slices.h264", {16}, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Bytes> lost;
    std::vector<Bytes> lostLengths;
    {
      const std::vector<Bytes> all = AccessUnits(Data(c.stream), false);
      const std::vector<Bytes> allLengths = AccessUnits(Data(c.stream), true);
      ASSERT_EQ(all.size(), 50u);
      ASSERT_EQ(allLengths.size(), 50u);
      for (size_t i = 0; i < all.size(); i++) {
        if (c.dropped.count(i)) continue;
        lost.push_back(all[i]);
        lostLengths.push_back(allLengths[i]);
      }
    }
    const Pictures before = Decode(lost);
    EXPECT_EQ(static_cast<int>(before.luma.size()), static_cast<int>(lost.size()) - c.hiddenBefore);

    FrameNumbers numbers;
    FrameNumbers numbersOfLengths;
    std::vector<Bytes> closed;
    int renumbered = 0;
    for (size_t i = 0; i < lost.size(); i++) {
      auto unit = numbers.Take(lost[i], false);
      auto unitOfLengths = numbersOfLengths.Take(lostLengths[i], true);
      ASSERT_EQ(unit.has_value(), unitOfLengths.has_value()) << "unit " << i;
      if (unit) {
        renumbered++;
        // The same units in MP4 form: each length in place of a start code.
        Bytes annexB;
        for (size_t at = 0; at + 4 <= unitOfLengths->size();) {
          const size_t size = size_t{(*unitOfLengths)[at]} << 24 |
                              size_t{(*unitOfLengths)[at + 1]} << 16 |
                              size_t{(*unitOfLengths)[at + 2]} << 8 | (*unitOfLengths)[at + 3];
          ASSERT_LE(at + 4 + size, unitOfLengths->size());
          annexB.insert(annexB.end(), {0, 0, 0, 1});
          annexB.insert(annexB.end(), unitOfLengths->begin() + static_cast<ptrdiff_t>(at + 4),
                        unitOfLengths->begin() + static_cast<ptrdiff_t>(at + 4 + size));
          at += 4 + size;
        }
        EXPECT_EQ(annexB, *unit) << "unit " << i;
      }
      closed.push_back(unit ? *unit : lost[i]);
    }
    EXPECT_EQ(renumbered, c.renumbered);

    // A demuxer's packet may hold two pictures: each is numbered as if it
    // came alone.
    FrameNumbers numbersOfPairs;
    for (size_t i = 0; i + 1 < lost.size(); i += 2) {
      Bytes pair = lost[i];
      pair.insert(pair.end(), lost[i + 1].begin(), lost[i + 1].end());
      Bytes want = closed[i];
      want.insert(want.end(), closed[i + 1].begin(), closed[i + 1].end());
      EXPECT_EQ(numbersOfPairs.Take(pair, false).value_or(pair), want) << "units " << i;
    }

    const Pictures after = Decode(closed);
    EXPECT_EQ(after.luma.size(), lost.size());
    EXPECT_EQ(after.errors, 0);
    // One reference picture: the decoder put the picture before a loss in
    // its place, and the renumbered pictures decode from that one too.
    if (std::string(c.stream) == "video-1ref.h264" && c.hiddenBefore > 0) {
      std::vector<uint32_t> shown = after.luma;
      size_t kept = 0;
      for (uint32_t sum : shown) {
        if (kept < before.luma.size() && before.luma[kept] == sum) kept++;
      }
      EXPECT_EQ(kept, before.luma.size()) << "pictures shown before, now different";
    }
  }
}

// Units it cannot read go out as they came.
TEST(FrameNumbersTest, LeavesWhatItCannotReadAlone) {
  const Bytes cases[] = {
      {},
      {0, 0, 0, 1},
      {0, 0, 0, 1, 0x41},
      {0, 0, 0, 1, 0x67, 0x42},
      {0, 0, 0, 9, 0x41, 0x9a},  // a length past the end
  };
  for (const Bytes& unit : cases) {
    FrameNumbers numbers;
    EXPECT_FALSE(numbers.Take(unit, false).has_value());
    EXPECT_FALSE(numbers.Take(unit, true).has_value());
  }
}

}  // namespace
}  // namespace medialib
