#include "base/startcode.h"

#include <cstddef>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The offset of the first code in data from `from` on, byte by byte.
size_t naive(const std::vector<uint8_t>& data, size_t from, bool longCode) {
  const size_t n = longCode ? 4 : 3;
  for (size_t i = from; i + n <= data.size(); i++) {
    bool zeros = data[i] == 0 && data[i + 1] == 0 && (!longCode || data[i + 2] == 0);
    if (zeros && data[i + n - 1] == 1) return i;
  }
  return data.size();
}

size_t found(const std::vector<uint8_t>& data, size_t from, bool longCode) {
  const uint8_t* end = data.data() + data.size();
  const uint8_t* p = data.data() + from;
  return static_cast<size_t>((longCode ? FindLongStartCode(p, end) : FindStartCode(p, end)) -
                             data.data());
}

TEST(StartCode, FixedCases) {
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
    size_t from, want, wantLong;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 0},
      {"too short", {0, 1}, 0, 2, 2},
      {"short code at the start", {0, 0, 1, 9}, 0, 0, 4},
      {"long code at the start", {0, 0, 0, 1}, 0, 1, 0},
      {"short code ends the data", {7, 7, 0, 0, 1}, 0, 2, 5},
      {"zeros without a one", std::vector<uint8_t>(40, 0), 0, 40, 40},
      {"short code before a long one", {0, 0, 1, 5, 0, 0, 0, 1}, 0, 0, 4},
      {"a code before the start is passed over", {0, 0, 1, 0, 0, 1}, 1, 3, 6},
      {"start at the end", {0, 0, 1}, 3, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(found(c.data, c.from, false), c.want);
    EXPECT_EQ(found(c.data, c.from, true), c.wantLong);
  }
}

// Codes at every offset of the sixteen- and 64-byte steps and across their
// edges, in runs of zeros and in noise rich in zeros and ones; and, as in
// coded pictures, in noise without zeros but for a few codes and lone
// zeros.
TEST(StartCode, AgreesWithAByteByByteScan) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; round++) {
    const bool sparse = round % 2 == 1;
    std::vector<uint8_t> data(rng() % (sparse ? 400 : 80));
    for (uint8_t& b : data) {
      if (sparse) {
        b = static_cast<uint8_t>(1 + rng() % 255);
        continue;
      }
      unsigned r = rng() % 8;
      b = r < 5 ? 0 : r < 7 ? 1 : static_cast<uint8_t>(rng());
    }
    for (int planted = sparse && !data.empty() ? static_cast<int>(rng() % 4) : 0; planted > 0;
         planted--) {
      static const uint8_t kPieces[][4] = {{0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 2, 0}, {0, 9, 0, 0}};
      const uint8_t* piece = kPieces[rng() % 4];
      for (size_t i = rng() % data.size(), k = 0; i < data.size() && k < 4; i++, k++) {
        data[i] = piece[k];
      }
    }
    for (size_t from = 0; from <= data.size(); from += 1 + rng() % 5) {
      ASSERT_EQ(found(data, from, false), naive(data, from, false)) << round << " " << from;
      ASSERT_EQ(found(data, from, true), naive(data, from, true)) << round << " " << from;
    }
  }
}

}  // namespace
}  // namespace base
