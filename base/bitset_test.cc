/*
 * Checks the bit operators on a uint8_t flag enumeration that opts in through EnableBitOps,
 * including the empty set, the top bit and use at compile time.
 */
#include "base/bitset.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace base_bitset_test {

BASE_BIT_OPS;

enum class Caps : uint8_t { None = 0, Read = 1, Write = 2, High = 0x80 };
constexpr bool EnableBitOps(Caps) { return true; }

TEST(BitSet, OperatorsAndContain) {
  Caps c = Caps::Read | Caps::High;
  EXPECT_EQ(uint8_t(c), 0x81);
  EXPECT_TRUE(Contain(c, Caps::Read));
  EXPECT_FALSE(Contain(c, Caps::Read | Caps::Write));
  EXPECT_TRUE(Contain(c, Caps::None));
  c |= Caps::Write;
  c &= ~Caps::Read;
  // Adding Write and then clearing Read leaves Write and High, 0x02 | 0x80 = 0x82.
  EXPECT_EQ(uint8_t(c), 0x82);
  EXPECT_EQ(c & Caps::Read, Caps::None);
  static_assert((Caps::Read | Caps::Write) == Caps(3));
}

}  // namespace base_bitset_test
