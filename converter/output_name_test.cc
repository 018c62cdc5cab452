#include "converter/output_name.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "base/utf8.h"

namespace converter {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when every byte of s belongs to a well-formed UTF-8 character.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    if (r.rune == base::kReplacementRune && s.substr(0, 3) != "\xEF\xBF\xBD") return false;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return true;
}

// A numbered name fits the folder's longest name (255 bytes here), losing
// whole characters at the end of its stem; the plain name is never touched.
TEST(NumberedOutputNameTest, NumberedNamesFitTheFolder) {
  base::testing::TempDir dir;
  const std::string d = dir.path() + "/";
  std::string cyrillic;
  for (int i = 0; i < 125; i++) cyrillic += "\u0436";  // two bytes each
  const struct {
    const char* label;
    std::string output;
    int n;
    std::string want;
  } cases[] = {
      {"the plain name", d + "cam.mp4", 1, d + "cam.mp4"},
      {"numbered", d + "cam.mp4", 2, d + "cam (2).mp4"},
      {"an output named .mp4", d + ".mp4", 3, d + " (3).mp4"},
      {"no folder", "cam.mp4", 12, "cam (12).mp4"},
      {"a long plain name stays", d + std::string(251, 'a') + ".mp4", 1,
       d + std::string(251, 'a') + ".mp4"},
      {"251-byte stem", d + std::string(251, 'a') + ".mp4", 2,
       d + std::string(247, 'a') + " (2).mp4"},
      {"251-byte stem, two digits", d + std::string(251, 'a') + ".mp4", 10,
       d + std::string(246, 'a') + " (10).mp4"},
      // 247 bytes of room: the cut falls inside a letter and moves before it.
      {"125 Cyrillic letters", d + cyrillic + ".mp4", 2, d + cyrillic.substr(0, 246) + " (2).mp4"},
      {"125 Cyrillic letters, two digits", d + cyrillic + ".mp4", 10,
       d + cyrillic.substr(0, 246) + " (10).mp4"},
      {"in a folder yet to be made", d + "new/sub/" + std::string(251, 'b') + ".mp4", 2,
       d + "new/sub/" + std::string(247, 'b') + " (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = NumberedOutputName(c.output, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(fs::path(got).filename().string().size(), 255u) << got;
    EXPECT_TRUE(ValidUTF8(got));
  }
}

TEST(FoldCaseTest, FoldsTheLettersOfNames) {
  EXPECT_EQ(FoldCase("CAM.MP4"), "cam.mp4");
  EXPECT_EQ(FoldCase("Запись 1.MP4"), "запись 1.mp4");
  EXPECT_EQ(FoldCase("ÉTÉ×Ё"), "été×ё");
  EXPECT_EQ(FoldCase("bad\xFF\xC3name"), "bad\xFF\xC3name") << "bytes that are no character stay";
}

// The file systems here keep case: a lookup of the other spelling finds
// nothing, and a folder with no letters in its names cannot tell.
TEST(FoldCaseTest, ACaseKeepingFolderDoesNotFold) {
  base::testing::TempDir dir;
  EXPECT_FALSE(FoldsCase(dir.path()));
  std::ofstream(dir / "123") << "x";
  EXPECT_FALSE(FoldsCase(dir.path()));
  std::ofstream(dir / "CAM.MP4") << "x";
  std::ofstream(dir / "cam.mp4") << "y";
  std::ofstream(dir / "Rec.avi") << "z";
  EXPECT_FALSE(FoldsCase(dir.path()));
  EXPECT_FALSE(FoldsCase(dir / "missing"));
}

using internal::PlaceFile;
using internal::RenameCalls;
using internal::SystemRenameCalls;

// What a file system without some of the calls does: renameat2 without
// RENAME_NOREPLACE and RENAME_EXCHANGE (a FUSE one), and without links
// either (FAT). Each variant counts the calls the placing made.
struct Calls {
  bool flags = true;  // RENAME_NOREPLACE and RENAME_EXCHANGE
  bool links = true;
  // Run once, at the first exchange, before it: another program's file
  // coming between the look and the swap.
  std::function<void()> beforeExchange;
  int exchanges = 0;
  int linked = 0;
  int plain = 0;

  RenameCalls Table() {
    const RenameCalls& sys = SystemRenameCalls();
    return RenameCalls{[this, sys](int dirFd, const char* from, const char* to, unsigned f) {
                         if (f != 0 && !flags) {
                           errno = EINVAL;
                           return -1;
                         }
                         if (f == 0) plain++;
                         if (f == RENAME_EXCHANGE) {
                           exchanges++;
                           if (beforeExchange) std::exchange(beforeExchange, nullptr)();
                         }
                         return sys.Rename(dirFd, from, to, f);
                       },
                       [this, sys](int dirFd, const char* from, const char* to) {
                         if (!links) {
                           errno = EPERM;
                           return -1;
                         }
                         linked++;
                         return sys.Link(dirFd, from, to);
                       }};
  }
};

class PlaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(out_); }

  std::string Out(const std::string& name) const { return out_ + "/" + name; }
  // The finished file, as the media library leaves it to be placed.
  std::string Temp() {
    std::ofstream(Out(".rec.mp4.a1b2c3d4.part")) << "the MP4";
    return Out(".rec.mp4.a1b2c3d4.part");
  }
  OutputName Rule(std::optional<FileStamp> replaceable) {
    return OutputName{
        replaceable,
        [this, n = 1]() mutable { return Out("rec (" + std::to_string(++n) + ").mp4"); },
        {}};
  }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  base::testing::TempDir folder_;
  std::string out_ = folder_ / "out";
};

// Each branch of the placing, on a file system with every call, one without
// the rename flags (links stand in) and one without links either (a look,
// then a plain rename): the MP4 takes its name where nothing is, replaces
// only the stamped file, and passes over any other to the next name.
TEST_F(PlaceFileTest, EveryBranchReplacesOnlyTheStampedFile) {
  const struct {
    const char* label;
    bool flags, links;
  } systems[] = {
      {"every call", true, true},
      {"no rename flags", false, true},
      {"no rename flags, no links", false, false},
  };
  const struct {
    const char* label;
    bool there;        // a file at rec.mp4 before
    bool replaceable;  // and it is the stamped one
    const char* want;
  } cases[] = {
      {"nothing there", false, false, "rec.mp4"},
      {"the stamped file there", true, true, "rec.mp4"},
      {"another file there", true, false, "rec (2).mp4"},
  };
  for (const auto& sys : systems) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(sys.label) + ": " + c.label);
      fs::remove_all(out_);
      fs::create_directory(out_);
      if (c.there) std::ofstream(Out("rec.mp4")) << "older";
      OutputName rule = Rule(c.replaceable ? StampOf(Out("rec.mp4")) : std::nullopt);
      Calls calls;
      calls.flags = sys.flags;
      calls.links = sys.links;
      std::string final;
      ASSERT_EQ(PlaceFile(Temp(), Out("rec.mp4"), rule, &final, calls.Table()), 0);
      EXPECT_EQ(final, Out(c.want));
      EXPECT_EQ(ReadText(final), "the MP4");
      if (c.there && !c.replaceable) {
        EXPECT_EQ(ReadText(Out("rec.mp4")), "older");
      }
      std::vector<std::string> want = {c.want};
      if (c.there && !c.replaceable) want.insert(want.begin(), "rec.mp4");
      std::sort(want.begin(), want.end());
      EXPECT_EQ(List(), want) << "nothing hidden is left";
      // Which branch ran.
      const bool swapped = c.replaceable && sys.flags;
      EXPECT_EQ(calls.exchanges, swapped ? 1 : 0);
      EXPECT_EQ(calls.linked > 0, !sys.flags && sys.links && !c.replaceable);
      EXPECT_EQ(calls.plain > 0, !sys.flags && (!sys.links || c.replaceable));
    }
  }
}

// Another program puts its file at the name between the look and the swap:
// the swap brings that file out, so it goes back, and the MP4 takes the
// next name.
TEST_F(PlaceFileTest, AFileThatCameBetweenTheLookAndTheSwapGoesBack) {
  std::ofstream(Out("rec.mp4")) << "older";
  OutputName rule = Rule(StampOf(Out("rec.mp4")));
  Calls calls;
  calls.beforeExchange = [&] {
    std::ofstream(Out("theirs")) << "theirs";
    fs::rename(Out("theirs"), Out("rec.mp4"));
  };
  std::string final;
  ASSERT_EQ(PlaceFile(Temp(), Out("rec.mp4"), rule, &final, calls.Table()), 0);
  EXPECT_EQ(calls.exchanges, 2) << "the swap and the swap back";
  EXPECT_EQ(final, Out("rec (2).mp4"));
  EXPECT_EQ(ReadText(Out("rec.mp4")), "theirs");
  EXPECT_EQ(ReadText(final), "the MP4");
  EXPECT_EQ(List(), (std::vector<std::string>{"rec (2).mp4", "rec.mp4"}));
}

// Names that run out, or a folder that cannot take the file, leave it where
// it was, for the library to remove.
TEST_F(PlaceFileTest, NoNameLeftLeavesTheFileWhereItWas) {
  std::ofstream(Out("rec.mp4")) << "theirs";
  const std::string temp = Temp();
  OutputName rule{std::nullopt, nullptr, {}};
  std::string final;
  EXPECT_EQ(PlaceFile(temp, Out("rec.mp4"), rule, &final), EEXIST);
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_EQ(PlaceFile(Out("gone/.x.part"), Out("gone/x.mp4"), rule, &final), ENOENT);
}

// The MP4 goes into the folder its file is in, by the last element of each
// name, and the final path names that folder as it is called now: a folder
// renamed while the MP4 was written still gets it.
TEST_F(PlaceFileTest, TheMP4StaysInTheFolderOfItsFile) {
  const std::string before = out_;
  std::ofstream(Out("rec.mp4")) << "theirs";
  const std::string temp = Temp();
  out_ = folder_ / "renamed";
  fs::rename(before, out_);
  std::string final;
  OutputName rule{std::nullopt, [&] { return before + "/rec (2).mp4"; }, {}};
  ASSERT_EQ(PlaceFile(Out(fs::path(temp).filename()), before + "/rec.mp4", rule, &final), 0);
  EXPECT_EQ(final, Out("rec (2).mp4"));
  EXPECT_EQ(List(), (std::vector<std::string>{"rec (2).mp4", "rec.mp4"}));
}

}  // namespace
}  // namespace converter
