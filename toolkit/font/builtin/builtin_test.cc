/*
 * Checks the embedded face list: its twelve descriptions in order, that each face object carries
 * the description it is registered under, that every call shares one set of parsed fonts, and that
 * the regular face stays first whichever of Collection and Regular runs first in a process,
 * including when two threads race on the first call.
 */
#include "toolkit/font/builtin/builtin.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolkit/font/opentype/opentype.h"

namespace toolkit::font::builtin {
namespace {

// Tests tell whether two calls reuse one parse by comparing these shared_ptrs: equal pointers mean
// the same parsed object. The reference cast throws std::bad_cast if the face is not an opentype
// face.
const std::shared_ptr<const opentype::ParsedFont>& Parsed(const FontFace& f) {
  return dynamic_cast<const opentype::Face&>(*f.Face).Parsed();
}

// Only the count and the first description are checked. That is enough to tell the full list from
// a list holding only the regular face, or from a list in another order.
bool IsTheCollection(const std::vector<FontFace>& c) {
  return c.size() == 12 && c[0].Font == Font{"IBM Plex Sans", font::Regular, Normal};
}

// Returns an exit code so it can serve as the body of a death-test child. Two threads and the main
// thread make first calls at once. Comparing index 5 shows that both threads got faces from the
// same parse.
int ConcurrentFirstCalls() {
  std::vector<FontFace> a, b;
  std::thread t1([&] { a = Collection(); });
  std::thread t2([&] { b = Collection(); });
  bool r = Regular().size() == 1;
  t1.join();
  t2.join();
  return r && IsTheCollection(a) && IsTheCollection(b) && Parsed(a[5]) == Parsed(b[5]) ? 0 : 1;
}

TEST(BuiltinTest, CollectionHasTheTwelveFacesInOrder) {
  // clang-format off
  const Font want[] = {
      {"IBM Plex Sans", font::Regular, Normal},   {"IBM Plex Sans", Italic, Normal},
      {"IBM Plex Sans", font::Regular, SemiBold}, {"IBM Plex Sans", Italic, SemiBold},
      {"IBM Plex Sans Medium", font::Regular, Medium}, {"IBM Plex Sans Medium", Italic, Medium},
      {"IBM Plex Mono", font::Regular, Normal},   {"IBM Plex Mono", font::Regular, SemiBold},
      {"IBM Plex Mono", Italic, SemiBold},  {"IBM Plex Mono", Italic, Normal},
      {"Latin Modern Roman Caps", font::Regular, Normal}, {"Latin Modern Roman Caps", Italic, Normal},
  };
  // clang-format on
  std::vector<FontFace> c = Collection();
  ASSERT_EQ(c.size(), 12u);
  for (size_t i = 0; i < 12; i++) {
    EXPECT_EQ(c[i].Font, want[i]) << "face " << i;
    EXPECT_EQ(dynamic_cast<const opentype::Face&>(*c[i].Face).Font(), want[i]) << "face " << i;
  }
  // The interface is Russian by default: the proportional faces cover Cyrillic.
  for (size_t i = 0; i < 6; i++) EXPECT_TRUE(Parsed(c[i])->Covers(U'Ж')) << "face " << i;
}

TEST(BuiltinTest, FilesAreParsedOnceAndTheSharedListStaysWhole) {
  std::vector<FontFace> first = Collection();
  // Appending to this copy must leave the next call's list at twelve faces.
  first.push_back(first[0]);
  std::vector<FontFace> second = Collection();
  ASSERT_EQ(second.size(), 12u);
  std::vector<FontFace> regular = Regular();
  ASSERT_EQ(regular.size(), 1u);
  EXPECT_EQ(Parsed(regular[0]), Parsed(second[0]));
  for (size_t i = 0; i < 12; i++) EXPECT_EQ(Parsed(first[i]), Parsed(second[i]));
}

// Each case runs in a fresh process, so that the once-only guards start
// unset.
TEST(BuiltinDeathTest, RegularFaceComesFirstWhicheverCallRunsFirst) {
  // The threadsafe style re-executes the test binary for each child, so the child starts with no
  // guard set and may start threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = Regular().size() == 1 && IsTheCollection(Collection());
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        bool ok = IsTheCollection(Collection()) && Regular().size() == 1;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(ConcurrentFirstCalls()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace toolkit::font::builtin
