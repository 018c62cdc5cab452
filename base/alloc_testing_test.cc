#include "base/alloc_testing.h"

#include <climits>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

TEST(FailAllocationsTest, FailsTheChosenAllocations) {
  testing::FailAllocations(1, 2);
  auto first = std::make_unique<int>(1);
  EXPECT_THROW((void)std::make_unique<int>(2), std::bad_alloc);
  EXPECT_EQ(new (std::nothrow) int(3), nullptr);
  auto fourth = std::make_unique<int>(4);
  testing::FailAllocations(0, LONG_MAX);
  EXPECT_THROW((void)std::make_unique<int>(5), std::bad_alloc);
  testing::FailAllocations(0, 0);
  EXPECT_NE(std::make_unique<int>(6), nullptr);
}

// With memory gone, the fatal message still comes out whole, and the status
// is 2.
TEST(FatalDeathTest, NeedsNoMemory) {
  const std::string text =
      "medialib: out of memory, and more than fits a short string " + std::string(300, 'x');
  EXPECT_EXIT(
      {
        testing::FailAllocations(0, LONG_MAX);
        Fatal(text);
      },
      ::testing::ExitedWithCode(2), "out of memory, and more than fits a short string x+");
  EXPECT_EXIT(
      {
        testing::FailAllocations(0, LONG_MAX);
        Fatalf("%s: %d bytes, %s", "medialib", 4096, text.c_str());
      },
      ::testing::ExitedWithCode(2), "medialib: 4096 bytes, medialib: out of memory");
}

}  // namespace
}  // namespace base
