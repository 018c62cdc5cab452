// How a finished MP4 takes its name: the stamps that tell whether the file
// at a path is still the one seen there, the rules a conversion is given
// (OutputName), the numbered names it takes instead of a taken one, and the
// placing by those rules once the MP4 is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace converter {

// A file as found at a path, not following a final symbolic link: which file
// (device and inode), what kind, and its size and modification time. Two
// stamps are equal only for the same file, unchanged between the looks.
struct FileStamp {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  unsigned Mode = 0;  // st_mode
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of what is at path now; none when nothing is (or it cannot be
// looked at).
std::optional<FileStamp> StampOf(const std::string& path);

// How a finished MP4 takes its name when other programs, or other runs of
// this one, may write into the same folder meanwhile. The MP4 goes to the
// output path when nothing is there, or over the file Replaceable stamps,
// and never over any other file: another name is taken instead, by renames
// that never replace (renameat2 with RENAME_NOREPLACE).
//
// The MP4 stays in the folder where its conversion began, also when that
// folder is renamed or moved while it runs: only the last element of the
// output path and of each name from Next counts, and Final names the folder
// as it is called when the MP4 is in place.
struct OutputName {
  // The file at the output path that the MP4 may replace: the one there when
  // the output was chosen (an earlier conversion's MP4); none when nothing
  // was there. A file found there instead (another instance's MP4, which
  // came meanwhile) is kept.
  std::optional<FileStamp> Replaceable;
  // The next name to try when the last one tried is taken, each call a new
  // one (NumberedOutputName 2, 3, ...); empty text, or no function, ends the
  // search, and the conversion fails "cannot write output: File exists".
  // Called on the conversion's threads, within Convert.
  std::function<std::string()> Next;
  // Set by a conversion that succeeded: the path the MP4 took. A media
  // library that cannot be told these rules replaces whatever is at the
  // output path, and Final is then the output path.
  std::string Final;
};

// The n-th name for the MP4 at output: output itself for n = 1, else its
// name with " (n)" before the extension ("cam.mp4", "cam (2).mp4", ...). A
// numbered name that would be longer than the folder's longest file name
// (its file system's, NAME_MAX where the folder does not exist yet) loses
// bytes at the end of its stem, never inside a UTF-8 character, so that it
// fits.
std::string NumberedOutputName(std::string_view output, int n);

// True when the file system of folder folds case: a lookup of another case's
// spelling of a name in it finds the same file (FAT, exFAT, NTFS, an ext4
// folder with casefold). Found by looking up the other spelling of one of
// its entries; false for a folder that has no entry with a letter in its
// name, or that cannot be read.
bool FoldsCase(const std::string& folder);

// name with its letters folded to lower case (ASCII, Latin-1 and Cyrillic),
// for comparing names in a folder whose file system folds case.
std::string FoldCase(std::string_view name);

namespace internal {

// The calls PlaceFile makes to rename and link in the folder it holds open,
// each returning 0, or -1 with errno set, as the system calls do. The tests
// put in ones that fail as the file systems without them fail.
struct RenameCalls {
  std::function<int(int dirFd, const char* from, const char* to, unsigned flags)> Rename;
  std::function<int(int dirFd, const char* from, const char* to)> Link;
};

// renameat2(2) and linkat(2) within one folder.
const RenameCalls& SystemRenameCalls();

// Gives the finished file at temp its final name by rule (see OutputName):
// output when nothing is there or when the file there is the one
// rule.Replaceable stamps, else the first name from rule.Next where nothing
// is; another file is never replaced. Every step is relative to temp's
// folder, held open from the first: the names taken are the last elements
// of output and of rule.Next's names. Returns 0 with *final set (the folder
// as now named, joined with the name taken), or an errno value (EEXIST when
// the names ran out) with the file still at temp.
int PlaceFile(const std::string& temp, const std::string& output, OutputName& rule,
              std::string* final, const RenameCalls& calls = SystemRenameCalls());

// PlaceFile in the folder open as dirFd, which holds temp: the folder is
// not looked up by the path of temp (only the last elements of temp, output
// and the names count), so that one renamed or moved since it was opened
// still gets the file.
int PlaceFileIn(int dirFd, const std::string& temp, const std::string& output, OutputName& rule,
                std::string* final, const RenameCalls& calls = SystemRenameCalls());

}  // namespace internal

}  // namespace converter
