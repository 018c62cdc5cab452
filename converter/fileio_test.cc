#include "converter/fileio.h"

#include <gtest/gtest.h>

namespace converter::internal {
namespace {

void fill(Buffer& b, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++) b.data()[i] = static_cast<uint8_t>(seed + i * 7);
}

bool holds(const Buffer& b, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++) {
    if (b.data()[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// Buffers come from the thread's spares: growing and shrinking keeps the
// bytes asked for, two live buffers never share memory, and a buffer given
// back serves the next one of its size.
TEST(BufferTest, KeepsWhatIsAskedAndReusesWhatIsGivenBack) {
  Buffer a(1000);
  fill(a, 1000, 3);
  a.Grow(5000, 1000);
  EXPECT_GE(a.size(), 5000u);
  EXPECT_TRUE(holds(a, 1000, 3));
  fill(a, 5000, 9);
  a.Resize(300, 300);
  EXPECT_EQ(a.size(), 300u);
  EXPECT_TRUE(holds(a, 300, 9));
  a.Grow(200, 0);
  EXPECT_EQ(a.size(), 300u) << "growing to less than the size changes nothing";

  Buffer b(300);
  EXPECT_NE(a.data(), b.data());
  const uint8_t* given = b.data();
  b = Buffer();
  Buffer c(300);
  EXPECT_EQ(c.data(), given);
  EXPECT_NE(c.data(), a.data());

  // Moving hands the memory over.
  Buffer big(64 << 20);
  const uint8_t* bigData = big.data();
  Buffer moved = std::move(big);
  EXPECT_EQ(moved.data(), bigData);
  EXPECT_EQ(big.size(), 0u);
}

}  // namespace
}  // namespace converter::internal
