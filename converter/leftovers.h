// What a conversion leaves on disk while it runs, and what a killed one
// leaves behind: the readers' temporary directories, the sweeps that remove
// those (and the media library's partial outputs) nobody holds any more, and
// the form of a partial output's name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "converter/converter.h"

namespace converter::internal {

// A fresh directory under the system's temporary folder ($TMPDIR, else
// /tmp), removed with everything in it when the value is destroyed.
//
// The value holds an exclusive flock(2) on the directory for its whole life:
// that lock is how RemoveStaleTempDirs tells the folder of a live
// conversion (of any process) from one that a killed or crashed run left.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory is named with the format's prefix in kTempDirPrefixes
  // followed by a random suffix; a format without one is refused.
  static base::Result<TempDir> Create(Format format);

  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string path_;
  base::UniqueFd lock_;  // the directory, locked; closed after the removal
};

// The prefixes of the engine's temporary directories, one a format reader.
struct TempDirPrefix {
  Format format;
  const char* prefix;
};
inline constexpr TempDirPrefix kTempDirPrefixes[] = {{Format::BV, "kmconverter-bv-"},
                                                     {Format::XMeye, "kmconverter-xm-"},
                                                     {Format::TDVR, "kmconverter-td-"}};

// Removes every directory in the system's temporary folder named with one
// of kTempDirPrefixes that belongs to this user and that no process holds
// locked (see TempDir), with everything in it. Directories of live
// conversions, of this process or another, stay. Failures are ignored.
void RemoveStaleTempDirs();

// Removes, in folder, every hidden partial file the media library left
// (".NAME.mp4.XXXXXXXX.part", XXXXXXXX being eight of a-z and 0-9, in the
// form medialib/partial_name.h gives, also for the shortened name of a long
// output) that
// belongs to this user and that no process holds locked: the library holds
// an exclusive flock(2) on the file it is writing. Nothing else in folder is
// touched. Failures are ignored.
void RemoveStalePartialFiles(const std::string& folder);

// True when name has the form of the media library's partial files.
bool IsPartialFileName(std::string_view name);

}  // namespace converter::internal
