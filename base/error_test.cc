/*
 * Tests Error and Result: how success and failure are told apart, how the kind, text and errno
 * travel through Errorf, Wrap and OsError, and that building a Result from success, or asking a
 * failure for its value, ends the process with status 2 through Fatal.
 */
#include "base/error.h"

#include <cerrno>
#include <string>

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
  // An empty text is success even when it is passed in explicitly.
  EXPECT_FALSE(Error(""));
}

TEST(Error, FormattingAndWrapping) {
  EXPECT_EQ(Errorf("cannot load %s", "/x/ffmpeg.so").Message(), "cannot load /x/ffmpeg.so");
  EXPECT_EQ(Wrap("x11", Error("no display")).Message(), "x11: no display");
  EXPECT_TRUE(Wrap("x11", Error()).ok());
  // The expected text is the C library's strerror wording for ENOENT, after the operation and the
  // path.
  EXPECT_EQ(OsError("open", "/nope", ENOENT).Message(), "open /nope: No such file or directory");
}

// The kind travels with the failure, through Wrap too, and success has none
// whatever kind it was made with; equal texts of other kinds are not equal.
TEST(Error, KindsAndTheirTexts) {
  struct Case {
    Error err;
    ErrorKind kind;
    std::string text;
    int errnum;
  };
  // The Cancelled case with an empty text must come out as Ok with errno 0, because the
  // constructor keys both on the text; the Wrap cases keep the inner kind and errno.
  const Case cases[] = {
      {Error("bad BV header magic"), ErrorKind::Other, "bad BV header magic", 0},
      {Error(), ErrorKind::Ok, "", 0},
      {Error(ErrorKind::Cancelled, ""), ErrorKind::Ok, "", 0},
      {EndOfFileError(), ErrorKind::EndOfFile, "end of file", 0},
      {UnexpectedEndOfFileError(), ErrorKind::UnexpectedEndOfFile, "unexpected end of file", 0},
      {CancelledError(), ErrorKind::Cancelled, "conversion cancelled", 0},
      {OutOfMemoryError(), ErrorKind::OutOfMemory, "out of memory", 0},
      {OsError(ENOSPC), ErrorKind::System, "No space left on device", ENOSPC},
      {OsError("read", "/x", EIO), ErrorKind::System, "read /x: Input/output error", EIO},
      {Wrap("cannot write output", OsError(EFBIG)), ErrorKind::System,
       "cannot write output: File too large", EFBIG},
      {Wrap("step", CancelledError()), ErrorKind::Cancelled, "step: conversion cancelled", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Kind(), c.kind);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(c.err.Errno(), c.errnum);
  }
  // The defaulted operator== compares the kind and errno as well as the text, so an Other carrying
  // the end-of-file text is not equal to EndOfFileError.
  EXPECT_NE(Error("end of file"), EndOfFileError());
  EXPECT_EQ(EndOfFileError(), Error(ErrorKind::EndOfFile, "end of file"));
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
  // The Result constructor calls Fatal on a success Error, and the pattern matches part of that
  // message on standard error.
  EXPECT_EXIT((void)Result<int>{Error()}, testing::ExitedWithCode(2), "success error");
}

TEST(FatalDeathTest, ValueOfAFailureStops) {
  Result<std::string> failed(Error("no such file"));
  const Result<std::string>& constant = failed;
  // Each accessor form (lvalue, dereference, arrow, const and rvalue) goes through checked(), so
  // each must exit with the failure's text.
  EXPECT_EXIT((void)failed.value(), testing::ExitedWithCode(2), "value of a failure: no such file");
  EXPECT_EXIT((void)*failed, testing::ExitedWithCode(2), "value of a failure");
  EXPECT_EXIT((void)failed->size(), testing::ExitedWithCode(2), "value of a failure");
  EXPECT_EXIT((void)*constant, testing::ExitedWithCode(2), "value of a failure");
  EXPECT_EXIT((void)std::move(failed).value(), testing::ExitedWithCode(2), "value of a failure");
}

}  // namespace
}  // namespace base
