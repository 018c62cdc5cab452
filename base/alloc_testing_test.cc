#include "base/alloc_testing.h"

#include <climits>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

// Each allocation is a call of ::operator new itself, which the compiler must
// make as written: a new-expression whose result goes unused may be left out
// of an optimised build, and the armed failure would then fall on whatever
// allocates next.
TEST(FailAllocationsTest, FailsTheChosenAllocations) {
  testing::FailAllocations(1, 2);
  void* first = ::operator new(sizeof(int));
  void* second = nullptr;
  EXPECT_THROW(second = ::operator new(sizeof(int)), std::bad_alloc);
  void* third = ::operator new(sizeof(int), std::nothrow);
  void* fourth = ::operator new(sizeof(int));
  testing::FailAllocations(0, LONG_MAX);
  void* fifth = nullptr;
  EXPECT_THROW(fifth = ::operator new[](sizeof(int)), std::bad_alloc);
  testing::FailAllocations(0, 0);
  void* sixth = ::operator new(sizeof(int));
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  EXPECT_EQ(fifth, nullptr);
  EXPECT_NE(sixth, nullptr);
  for (void* p : {first, second, third, fourth, sixth}) ::operator delete(p);
  ::operator delete[](fifth);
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
