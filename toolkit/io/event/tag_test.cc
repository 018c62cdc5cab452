/*
 * Checks that tags match only when both address and pointee type agree, and that the default tag,
 * nullptr and a null typed pointer are one nil tag.
 */
#include "toolkit/io/event/tag.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace toolkit::io::event {
namespace {

struct Inner {
  int x = 0;
};
struct Widget {
  Inner inner;  // shares the widget's address
  int other = 0;
};

TEST(Tag, SameHandlerNeedsSameTypeAndAddress) {
  Widget w, v;
  EXPECT_EQ(Tag(&w), Tag(&w));
  EXPECT_EQ(Tag(&w), Tag(static_cast<const Widget*>(&w)));
  EXPECT_NE(Tag(&w), Tag(&v));
  // A widget and its first member are two handlers.
  ASSERT_EQ(static_cast<const void*>(&w), static_cast<const void*>(&w.inner));
  EXPECT_NE(Tag(&w), Tag(&w.inner));
  // The two tags of w fall into one entry, while the inner member's tag lands in the same hash
  // bucket by address and stays apart through equality.
  std::unordered_set<Tag> set{Tag(&w), Tag(&w.inner), Tag(&w)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Tag, NilTags) {
  Widget* none = nullptr;
  EXPECT_TRUE(Tag().IsNil());
  EXPECT_TRUE(Tag(nullptr).IsNil());
  EXPECT_TRUE(Tag(none).IsNil());
  EXPECT_EQ(Tag(none), Tag());
  Widget w;
  EXPECT_FALSE(Tag(&w).IsNil());
  EXPECT_NE(Tag(&w), Tag());
}

}  // namespace
}  // namespace toolkit::io::event
