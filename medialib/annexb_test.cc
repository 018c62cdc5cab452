#include "medialib/annexb.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing.h"

namespace medialib {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSC3 = {0, 0, 1};
const Bytes kSC4 = {0, 0, 0, 1};

struct AccessUnit {
  Bytes data;
  bool key;
  bool operator==(const AccessUnit&) const = default;
};

using Packets = AnnexBReader::Packets;

// The access units of stream; *buffer gets the reader's largest buffer.
// Every packet is held until the last is read, so that a packet whose data
// the reader moved or wrote over later shows.
std::vector<AccessUnit> Split(const Bytes& stream, bool hevc, bool lengthPrefixed,
                              size_t maxUnit = AnnexBReader::kMaxUnit, size_t* buffer = nullptr,
                              Packets packets = Packets::kShared,
                              size_t block = AnnexBReader::kBlock) {
  base::testing::TempDir dir("medialib-annexb-", "/tmp");
  const std::string path = dir / "stream";
  base::Error err = base::WriteFile(
      path, std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  EXPECT_TRUE(err.ok()) << err.Message();
  std::vector<Packet> held;
  AnnexBReader reader(maxUnit, block, packets);
  err = reader.Open(path.c_str(), hevc, lengthPrefixed);
  EXPECT_TRUE(err.ok()) << err.Message();
  for (;;) {
    Packet pkt = NewPacket();
    bool got = false;
    err = reader.Next(pkt.get(), &got);
    EXPECT_TRUE(err.ok()) << err.Message();
    if (!got || err) break;
    held.push_back(std::move(pkt));
    if (buffer) *buffer = std::max(*buffer, reader.BufferSize());
  }
  std::vector<AccessUnit> out;
  for (const Packet& pkt : held) {
    out.push_back({Bytes(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
  }
  return out;
}

// NAL units by their header and a little payload.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0xab};
const Bytes kPps = {0x68, 0xce, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};        // first_mb_in_slice 0
const Bytes kIdrSlice2 = {0x65, 0x40, 0x22, 0x11};  // a later slice of the same picture
const Bytes kP = {0x41, 0x9a, 0x02, 0x03};
const Bytes kPSlice2 = {0x41, 0x20, 0x07};
const Bytes kAud = {0x09, 0xf0};
const Bytes kSeiRecovery = {0x06, 0x06, 0x01, 0xc4, 0x80};
const Bytes kSeiOther = {0x06, 0x05, 0x01, 0x00, 0x80};

TEST(AnnexBReaderTest, SplitsH264IntoAccessUnits) {
  struct Case {
    const char* label;
    Bytes stream;
    std::vector<AccessUnit> want;
  };
  const Case cases[] = {
      {"start codes of 3 and 4 bytes, bytes before the first dropped",
       Cat({{'x', 'y'}, kSC4, kSps, kSC3, kPps, kSC3, kIdr, kSC4, kP}),
       {{Cat({kSC4, kSps, kSC4, kPps, kSC4, kIdr}), true}, {Cat({kSC4, kP}), false}}},
      {"slices of one picture stay together",
       Cat({kSC4, kIdr, kSC3, kIdrSlice2, kSC3, kP, kSC3, kPSlice2}),
       {{Cat({kSC4, kIdr, kSC4, kIdrSlice2}), true}, {Cat({kSC4, kP, kSC4, kPSlice2}), false}}},
      {"AUD and SEI open the next unit; a recovery point is a key",
       Cat({kSC4, kAud, kSC4, kSeiOther, kSC4, kP, kSC4, kAud, kSC4, kSeiRecovery, kSC4, kP}),
       {{Cat({kSC4, kAud, kSC4, kSeiOther, kSC4, kP}), false},
        {Cat({kSC4, kAud, kSC4, kSeiRecovery, kSC4, kP}), true}}},
      {"trailing zeros dropped, parameter sets after the last picture make no frame",
       Cat({kSC4, kIdr, {0, 0, 0}, kSC3, kP, {0, 0}, kSC4, kSps}),
       {{Cat({kSC4, kIdr}), true}, {Cat({kSC4, kP}), false}}},
      {"no start code at all", Bytes{1, 2, 3, 4, 5}, {}},
      {"empty file", Bytes{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Split(c.stream, false, false), c.want);
    EXPECT_EQ(Split(c.stream, false, false, AnnexBReader::kMaxUnit, nullptr, Packets::kCopied),
              c.want);
  }
}

TEST(AnnexBReaderTest, WritesLengthPrefixes) {
  std::vector<AccessUnit> want = {
      {Cat({{0, 0, 0, 5}, kSps, {0, 0, 0, 4}, kPps, {0, 0, 0, 4}, kIdr}), true},
      {Cat({{0, 0, 0, 4}, kP}), false}};
  // Copied (3-byte start codes) and in place (4-byte ones, lengths written
  // over them).
  for (const Bytes& stream : {Cat({kSC4, kSps, kSC3, kPps, kSC3, kIdr, kSC3, kP}),
                              Cat({kSC4, kSps, kSC4, kPps, kSC4, kIdr, kSC4, kP})}) {
    EXPECT_EQ(Split(stream, false, true), want);
    EXPECT_EQ(Split(stream, false, true, AnnexBReader::kMaxUnit, nullptr, Packets::kCopied), want);
  }
}

// Shared packets point into the reader's buffer where the units lie as they
// go out: consecutive access units after 4-byte start codes lie end to end
// there; one with a 3-byte start code, or with stuffing between its units,
// is a copy.
TEST(AnnexBReaderTest, SharedPacketsPointIntoTheReadBuffer) {
  base::testing::TempDir dir("medialib-annexb-", "/tmp");
  const std::string path = dir / "stream";
  Bytes stream = Cat({kSC4, kSps, kSC4, kPps,   kSC4, kIdr,     kSC4, kP, kSC3, kP, kSC4,
                      kP,   kSC4, kP,   {0, 0}, kSC4, kPSlice2, kSC4, kP, kSC4, kP});
  ASSERT_TRUE(base::WriteFile(path, std::string_view(reinterpret_cast<const char*>(stream.data()),
                                                     stream.size()))
                  .ok());
  for (bool lengthPrefixed : {false, true}) {
    SCOPED_TRACE(lengthPrefixed);
    AnnexBReader reader;
    ASSERT_TRUE(reader.Open(path.c_str(), false, lengthPrefixed).ok());
    std::vector<Packet> held;
    for (;;) {
      Packet pkt = NewPacket();
      bool got = false;
      ASSERT_TRUE(reader.Next(pkt.get(), &got).ok());
      if (!got) break;
      held.push_back(std::move(pkt));
    }
    ASSERT_EQ(held.size(), 7u);
    auto adjacent = [&](size_t i) {
      return held[i]->data == held[i - 1]->data + held[i - 1]->size;
    };
    auto shared = [&](size_t i) { return held[i]->buf->buffer == held[0]->buf->buffer; };
    EXPECT_TRUE(adjacent(1));
    EXPECT_FALSE(shared(2));  // a 3-byte start code
    EXPECT_TRUE(shared(3));
    EXPECT_FALSE(adjacent(3));  // its neighbour was a copy
    EXPECT_FALSE(shared(4));    // stuffing between its slices
    EXPECT_TRUE(shared(5));
    EXPECT_TRUE(adjacent(6));
  }
}

TEST(AnnexBReaderTest, SplitsH265IntoAccessUnits) {
  const Bytes vps = {0x40, 0x01, 0x0c};
  const Bytes sps = {0x42, 0x01, 0x01};
  const Bytes pps = {0x44, 0x01, 0xc1};
  const Bytes idr = {0x26, 0x01, 0xaf, 0x10};     // IDR_W_RADL, first slice segment
  const Bytes idr2 = {0x26, 0x01, 0x2f, 0x10};    // a later slice segment
  const Bytes trail = {0x02, 0x01, 0xd0, 0x20};   // TRAIL_R, first slice segment
  const Bytes suffix = {0x50, 0x01, 0x84, 0x80};  // suffix SEI stays with its picture
  Bytes stream =
      Cat({kSC4, vps, kSC4, sps, kSC4, pps, kSC4, idr, kSC3, idr2, kSC3, suffix, kSC4, trail});
  std::vector<AccessUnit> want = {
      {Cat({kSC4, vps, kSC4, sps, kSC4, pps, kSC4, idr, kSC4, idr2, kSC4, suffix}), true},
      {Cat({kSC4, trail}), false}};
  EXPECT_EQ(Split(stream, true, false), want);
}

// A picture larger than the reader's block (4 MiB) and start codes that
// straddle block edges come out whole.
TEST(AnnexBReaderTest, UnitsAcrossReadBlocks) {
  Bytes big = {0x65, 0x88};
  big.resize(9 << 20, 0xAB);
  Bytes stream = Cat({kSC4, big, kSC4, kP});
  // Put the second start code across the first block's end.
  Bytes shifted = Cat({Bytes((4 << 20) - 7, 0x55), stream});
  shifted[0] = 0;
  std::vector<AccessUnit> got = Split(Cat({kSC3, {0x41, 0x9a}, shifted}), false, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].data, Cat({kSC4, big}));
  EXPECT_TRUE(got[1].key);
  EXPECT_EQ(got[2].data, Cat({kSC4, kP}));
}

// Units longer than the block come out byte for byte, whatever zero bytes
// of theirs fall on the edges of the reads: units with a zero byte in
// every other place, or 00 00 03 every fourth, of lengths around one and
// several blocks, shifted through every alignment against the reads.
TEST(AnnexBReaderTest, LongUnitsKeepTheirZeroBytes) {
  const size_t kSmallBlock = 4096;
  auto unit = [](uint8_t header, size_t size, int pattern) {
    Bytes u = {header, 0x88};
    while (u.size() < size) {
      size_t i = u.size();
      uint8_t b = static_cast<uint8_t>(0x11 + i % 200);
      if (pattern == 0 && i % 2 == 1) b = 0;
      if (pattern == 1 && i % 4 < 2) b = 0;
      if (pattern == 1 && i % 4 == 2) b = 3;
      u.push_back(b);
    }
    u.back() = 0x80;  // rbsp_stop_one_bit
    return u;
  };
  for (size_t size : {kSmallBlock - 3, kSmallBlock + 1, 2 * kSmallBlock + 2, 5 * kSmallBlock + 3}) {
    for (int pattern : {0, 1}) {
      for (size_t shift = 0; shift < 6; shift++) {
        SCOPED_TRACE("unit of " + std::to_string(size) + " bytes, pattern " +
                     std::to_string(pattern) + ", shift " + std::to_string(shift));
        Bytes idr = unit(0x65, size, pattern);
        Bytes p = unit(0x41, size + 1, pattern);
        Bytes stream = Cat({Bytes(shift, 0x55), kSC4, idr, kSC4, p, kSC3, kP, kSC4, p});
        std::vector<AccessUnit> want = {{Cat({kSC4, idr}), true},
                                        {Cat({kSC4, p}), false},
                                        {Cat({kSC4, kP}), false},
                                        {Cat({kSC4, p}), false}};
        for (Packets packets : {Packets::kShared, Packets::kCopied}) {
          EXPECT_EQ(
              Split(stream, false, false, AnnexBReader::kMaxUnit, nullptr, packets, kSmallBlock),
              want);
        }
      }
    }
  }
}

// Packets handed out in place stay as they were while the reader reads on
// through several blocks.
TEST(AnnexBReaderTest, HeldPacketsSurviveLaterReads) {
  Bytes stream;
  std::vector<AccessUnit> want;
  for (int i = 0; i < 700; i++) {
    Bytes unit = {0x41, 0x9a};
    unit.resize(20000, static_cast<uint8_t>(1 + i % 250));
    stream.insert(stream.end(), kSC4.begin(), kSC4.end());
    stream.insert(stream.end(), unit.begin(), unit.end());
    want.push_back({Cat({kSC4, unit}), false});
  }
  EXPECT_EQ(Split(stream, false, false), want);
}

// Units beyond the bound (here 1 MiB; 24 MiB runs) are dropped and the
// reader's buffer stays small: a run of zeros without start codes, a huge
// NAL unit, an access unit of many units that together pass the bound.
TEST(AnnexBReaderTest, DropsUnitsBeyondTheBound) {
  const size_t kBound = 1 << 20;
  const size_t kRun = 24 << 20;
  Bytes huge = kP;
  huge.resize(kRun, 0xAB);
  Bytes slice = kIdrSlice2;
  slice.resize(kBound / 2, 0xCD);
  struct Case {
    const char* label;
    Bytes stream;
    std::vector<AccessUnit> want;
  };
  // clang-format off
  const Case cases[] = {
      {"run of zeros", Cat({kSC4, kIdr, kSC4, kP, Bytes(kRun, 0), kSC3, kP}),
       {{Cat({kSC4, kIdr}), true}, {Cat({kSC4, kP}), false}, {Cat({kSC4, kP}), false}}},
      {"run of zeros at the end", Cat({kSC4, kIdr, kSC4, kP, Bytes(kRun, 0)}),
       {{Cat({kSC4, kIdr}), true}, {Cat({kSC4, kP}), false}}},
      {"huge unit", Cat({kSC4, kIdr, kSC4, huge, kSC4, kP}),
       {{Cat({kSC4, kIdr}), true}, {Cat({kSC4, kP}), false}}},
      {"huge unit at the end", Cat({kSC4, kIdr, kSC4, huge}), {{Cat({kSC4, kIdr}), true}}},
      {"access unit of many slices",
       Cat({kSC4, kIdr, kSC4, slice, kSC4, slice, kSC4, slice, kSC4, kP}),
       {{Cat({kSC4, kP}), false}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t buffer = 0;
    EXPECT_EQ(Split(c.stream, false, false, kBound, &buffer), c.want);
    EXPECT_LT(buffer, 12u << 20) << "bytes held";
  }
}

// The configuration record of a High-profile stream, as FFmpeg's MP4 muxer
// writes it for the same parameter sets.
TEST(AvcDecoderConfigurationTest, MatchesTheMuxersRecord) {
  auto hex = [](const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
    return b;
  };
  Bytes sps = hex("6764000bacb41423f2e022000003000200000300641e285540");
  Bytes pps = hex("68ef0fcb");
  Bytes extradata = Cat({kSC4, sps, kSC4, pps});
  EXPECT_EQ(AvcDecoderConfiguration(extradata.data(), extradata.size()),
            hex("0164000bffe100196764000bacb41423f2e022000003000200000300641e2855400100046"
                "8ef0fcbfdf8f800"));
  Bytes noPps = Cat({kSC4, sps});
  EXPECT_TRUE(AvcDecoderConfiguration(noPps.data(), noPps.size()).empty());
}

}  // namespace
}  // namespace medialib
