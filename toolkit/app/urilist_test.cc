/*
 * Checks parseURIList against a table of payloads, all parsed with the host name "recorder-pc".
 * The table pins down host matching without regard to case, skipped lines, trimming, line order
 * and the rejection of NUL bytes. The remaining tests cover an empty host name and unescapeURI's
 * edge cases.
 */
#include "toolkit/app/urilist.h"

#include <gtest/gtest.h>

namespace toolkit::app::internal {
namespace {

using Paths = std::vector<std::string>;

TEST(ParseURIList, Lines) {
  struct Case {
    const char* name;
    std::string text;
    Paths want;
    // clang-format off
  } cases[] = {
      {"empty host, escaped space, CRLF", "file:///home/u/My%20Video.avi\r\n", {"/home/u/My Video.avi"}},
      {"localhost", "file://localhost/srv/a.avi", {"/srv/a.avi"}},
      {"LOCALHOST", "file://LOCALHOST/srv/a.avi", {"/srv/a.avi"}},
      {"this machine's name", "file://Recorder-PC/srv/a.avi", {"/srv/a.avi"}},
      {"another host", "file://otherhost/x\nfile://recorder-pc.lan/y", {}},
      {"this machine's name without a path is no local path", "file://recorder-pc", {}},
      {"plain absolute path, %2F decoded", "/a%2Fb.mp4", {"/a/b.mp4"}},
      {"stray percent signs and plus kept", "/x%zz%4/%4+y%", {"/x%zz%4/%4+y%"}},
      {"comments, blanks and other schemes skipped",
       "# comment\n\n   \nhttp://host/a.avi\nsmb://nas/b.avi\nfile:///c.avi\n", {"/c.avi"}},
      {"surrounding white space trimmed", "  file:///d.avi \t\r\r\n", {"/d.avi"}},
      {"order kept", "file:///1\n/2\nfile://localhost/3", {"/1", "/2", "/3"}},
      {"scheme is case-sensitive", "FILE:///e.avi", {}},
      {"escaped NUL would cut the path", "file:///safe%00/../../etc/passwd\n/ok", {"/ok"}},
      {"escaped NUL in a plain path", "/a%00b", {}},
      {"raw NUL byte", std::string("/a\0b\n/c", 7), {"/c"}},
      {"nothing usable", "\r\n#x\n", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseURIList(c.text, "recorder-pc"), c.want);
  }
}

TEST(ParseURIList, WithoutAHostName) {
  // With an empty host name only empty and localhost hosts count, so "x" is skipped rather than
  // matched against the empty name.
  EXPECT_EQ(parseURIList("file://x/a\nfile:///b\nfile://localhost/c", ""), (Paths{"/b", "/c"}));
}

TEST(UnescapeURI, Escapes) {
  // Hex digits decode in either case, and values above 0x7F come out as single raw bytes.
  EXPECT_EQ(unescapeURI("%41%62%c3%A9"), "Ab\xc3\xa9");
  EXPECT_EQ(unescapeURI("%"), "%");
  EXPECT_EQ(unescapeURI("%4"), "%4");
  EXPECT_EQ(unescapeURI("a%4g"), "a%4g");
  EXPECT_EQ(unescapeURI("%ff"), "\xff");
  // The first '%' is followed by "%4", which is not two hex digits, so it is copied and "%41"
  // decodes on its own.
  EXPECT_EQ(unescapeURI("%%41"), "%A");
}

}  // namespace
}  // namespace toolkit::app::internal
