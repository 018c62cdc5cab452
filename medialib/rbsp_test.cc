/*
 * Checks Escape and Unescape against each other on fixed cases, the limit of Unescape, Exp-Golomb
 * decoding from the smallest codes to the 32-bit extremes, and how the reader fails past its end.
 */
#include "medialib/rbsp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace medialib {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a string of '0' and '1', the last byte filled up with ones.
Bytes pack(const std::string& bits) {
  // The buffer is one byte per eight bits rounded up and starts as all ones, so only the '0'
  // positions are cleared: "010" packs to 0x5F.
  Bytes out((bits.size() + 7) / 8, 0xFF);
  for (size_t i = 0; i < bits.size(); i++) {
    if (bits[i] == '0') out[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  return out;
}

TEST(RbspTest, EscapesAndUnescapesEmulationPrevention) {
  const struct {
    const char* label;
    Bytes rbsp;
    Bytes escaped;
  } cases[] = {
      {"no zeros", {0x65, 0x88}, {0x65, 0x88}},
      {"two zeros before a byte above 03", {0, 0, 4, 0, 0x10}, {0, 0, 4, 0, 0x10}},
      {"each of 00 to 03 after two zeros",
       {0, 0, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0, 3},
       {0, 0, 3, 0, 1, 0, 0, 3, 1, 0, 0, 3, 2, 0, 0, 3, 3}},
      // The zeros are counted anew after an emulation prevention byte.
      {"zeros after an escape", {0, 0, 0, 3}, {0, 0, 3, 0, 3}},
      {"00 00 03 runs", {0, 0, 3, 0, 0, 3}, {0, 0, 3, 3, 0, 0, 3, 3}},
      {"a run of zeros", {0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0, 0, 3}},
      {"a final cabac_zero_word", {0x80, 0, 0}, {0x80, 0, 0, 3}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The byte in front shows that Escape appends rather than replaces; it is dropped before the
    // comparison.
    Bytes escaped = {0xAA};  // appended to
    Escape(c.rbsp, &escaped);
    EXPECT_EQ(Bytes(escaped.begin() + 1, escaped.end()), c.escaped);
    // Each case also runs in reverse, so every escaped form listed must unescape to exactly its
    // RBSP.
    EXPECT_EQ(Unescape(c.escaped), c.rbsp);
  }
}

TEST(RbspTest, UnescapesUpToTheLimitOfRbspBytes) {
  const Bytes escaped = {0, 0, 3, 1, 2, 0, 0, 3};
  EXPECT_EQ(Unescape(escaped, 0), Bytes());
  // At limit 3 the output stops after 00 00 01, because the dropped 03 is not counted; at 100 the
  // input runs out first, giving all six bytes.
  EXPECT_EQ(Unescape(escaped, 3), Bytes({0, 0, 1}));
  EXPECT_EQ(Unescape(escaped, 5), Bytes({0, 0, 1, 2, 0}));
  EXPECT_EQ(Unescape(escaped, 100), Bytes({0, 0, 1, 2, 0, 0}));
}

TEST(RbspTest, ReadsExpGolombCodes) {
  // 31 zeros, a one and 31 more bits make the longest code Ue takes: 2^31 - 1 plus the tail, so a
  // tail of zeros gives odd k = 0x7FFFFFFF (se 0x40000000) and a tail of ones gives even k =
  // 0xFFFFFFFE (se -0x7FFFFFFF).
  const std::string zeros31(31, '0');
  const struct {
    std::string bits;
    uint32_t ue;
    int32_t se;
  } cases[] = {
      {"1", 0, 0},
      {"010", 1, 1},
      {"011", 2, -1},
      {"00100", 3, 2},
      {"00101", 4, -2},
      {"0001000", 7, 4},
      {zeros31 + "1" + zeros31, 0x7FFFFFFF, 0x40000000},
      {zeros31 + "1" + std::string(31, '1'), 0xFFFFFFFE, -0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes bytes = pack(c.bits);
    BitReader ue(bytes);
    EXPECT_EQ(ue.Ue(), c.ue);
    // The code must be consumed exactly, leaving the padding ones unread.
    EXPECT_EQ(ue.Position(), c.bits.size());
    EXPECT_FALSE(ue.Failed());
    BitReader se(bytes);
    EXPECT_EQ(se.Se(), c.se);
    EXPECT_FALSE(se.Failed());
  }
}

TEST(RbspTest, AReadPastTheEndFails) {
  const Bytes bytes = {0xA5, 0x0F};
  BitReader bits(bytes);
  EXPECT_EQ(bits.Read(4), 0xAu);
  EXPECT_EQ(bits.Read(12), 0x50Fu);
  EXPECT_FALSE(bits.Failed());
  EXPECT_EQ(bits.Position(), 16u);
  // A read at the end returns 0 and sets the failure without moving Position.
  EXPECT_EQ(bits.Bit(), 0u);
  EXPECT_TRUE(bits.Failed());
  EXPECT_EQ(bits.Position(), 16u);

  const struct {
    const char* label;
    Bytes bytes;
  } codes[] = {
      {"nothing", {}},
      {"zeros to the end", {0, 0}},
      {"the value's bits cut off", {0x00, 0x80}},
      {"32 leading zeros", pack(std::string(32, '0') + "1" + std::string(32, '0'))},
  };
  // Each input fails in a different way: at the first Bit, after sixteen zeros with no one, in
  // Read when the value runs past the end, or at the 32nd leading zero.
  for (const auto& c : codes) {
    SCOPED_TRACE(c.label);
    BitReader ue(c.bytes);
    ue.Ue();
    EXPECT_TRUE(ue.Failed());
  }
}

}  // namespace
}  // namespace medialib
