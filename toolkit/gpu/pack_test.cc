#include "toolkit/gpu/pack.h"

#include <gtest/gtest.h>

namespace toolkit::gpu {
namespace {

constexpr int kU = 1000000;

image::Rectangle R(int x0, int y0, int x1, int y1) { return {{x0, y0}, {x1, y1}}; }

TEST(PackerTest, PlacesAndSplitsFreeSpace) {
  packer p;
  p.maxDims = {8192, 8192};
  p.clear();
  EXPECT_FALSE(p.tryAdd({1, 1}));  // No page open.
  EXPECT_EQ(p.add({10, 10}), (placement{0, {0, 0}}));
  EXPECT_EQ(p.spaces, (std::vector<image::Rectangle>{R(0, 10, kU, kU), R(10, 0, kU, 10)}));
  // Too tall for the strip to the right: below the first, full width.
  EXPECT_EQ(p.add({5, 20}), (placement{0, {0, 10}}));
  EXPECT_EQ(p.sizes, (std::vector<image::Point>{{10, 30}}));
  EXPECT_EQ(p.spaces,
            (std::vector<image::Rectangle>{R(10, 0, kU, 10), R(0, 30, kU, kU), R(5, 10, kU, 30)}));
}

TEST(PackerTest, EqualGrowthTakesTheEarlierSpace) {
  packer p;
  p.maxDims = {8192, 8192};
  p.add({10, 10});
  // Below grows the page to 10 x 20, to the right to 20 x 10: a tie.
  EXPECT_EQ(p.add({10, 10}), (placement{0, {0, 10}}));
}

TEST(PackerTest, PageLimits) {
  packer p;
  p.maxDims = {100, 50};
  EXPECT_EQ(p.add({100, 50}), (placement{0, {0, 0}}));
  // The page is full: the next one opens, and indices never go back.
  EXPECT_EQ(p.add({1, 1}), (placement{1, {0, 0}}));
  EXPECT_EQ(p.add({100, 49}), (placement{1, {0, 1}}));
  EXPECT_EQ(p.add({100, 1}), (placement{2, {0, 0}}));
  EXPECT_FALSE(p.add({101, 1}));
  EXPECT_FALSE(p.add({1, 51}));
  p.clear();
  EXPECT_TRUE(p.sizes.empty());
  EXPECT_EQ(p.add({3, 3}), (placement{0, {0, 0}}));
}

}  // namespace
}  // namespace toolkit::gpu
