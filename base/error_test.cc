#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, SuccessAndFailure) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  Error bad("unknown input format");
  EXPECT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "unknown input format");
  EXPECT_FALSE(Error(""));
}

TEST(Error, FormattingAndWrapping) {
  EXPECT_EQ(Errorf("cannot load %s", "/x/ffmpeg.so").Message(), "cannot load /x/ffmpeg.so");
  EXPECT_EQ(Wrap("x11", Error("no display")).Message(), "x11: no display");
  EXPECT_TRUE(Wrap("x11", Error()).ok());
  EXPECT_EQ(OsError("open", "/nope", ENOENT).Message(), "open /nope: No such file or directory");
}

TEST(Result, ValueOrError) {
  Result<int> v(7);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e(Error("bad"));
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "bad");
}

TEST(FatalDeathTest, ExitsWithStatusTwo) {
  EXPECT_EXIT(Fatal("op: pop without push"), testing::ExitedWithCode(2), "op: pop without push");
  EXPECT_EXIT((void)Result<int>{Error()}, testing::ExitedWithCode(2), "success error");
}

TEST(FatalDeathTest, ValueOfAFailureStops) {
  Result<std::string> failed(Error("no such file"));
  const Result<std::string>& constant = failed;
  EXPECT_EXIT((void)failed.value(), testing::ExitedWithCode(2), "value of a failure: no such file");
  EXPECT_EXIT((void)*failed, testing::ExitedWithCode(2), "value of a failure");
  EXPECT_EXIT((void)failed->size(), testing::ExitedWithCode(2), "value of a failure");
  EXPECT_EXIT((void)*constant, testing::ExitedWithCode(2), "value of a failure");
  EXPECT_EXIT((void)std::move(failed).value(), testing::ExitedWithCode(2), "value of a failure");
}

}  // namespace
}  // namespace base
