// Lexical path helpers (no file system access but ReadLink and
// OpenFolderPath).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest path naming the same file by lexical rules alone: repeated
// slashes become one, "." elements go, a ".." goes with the element before
// it (at the root it just goes), and a trailing slash goes. The empty path
// is ".".
std::string CleanPath(std::string_view path);

// All but the last element of path, cleaned; "." when there is no slash,
// "/" for a file in the root: "a/b/c" is "a/b", "a/b/" is "a/b", "a" is ".".
std::string DirName(std::string_view path);

// All but the last element of path as it is spelt, not cleaned: the
// trailing slashes before the last element go, nothing else does; "." when
// there is no slash, "/" for a file in the root. "a/../b/c" is "a/../b",
// where DirName gives "b": through a symbolic link "a", the ".." goes where
// the file system takes it, so a folder made along this path is the one the
// file will be opened in.
std::string_view DirNameAsSpelt(std::string_view path);

// The last element's text from its last "." on, dot included; empty when
// that element has no dot: "a/b.tar.gz" is ".gz", "a.b/c" is "".
std::string_view Extension(std::string_view path);

// True when the Extension of path is one of extensions (each written in
// lower case with its dot), whatever the case of its ASCII letters:
// "REC.H264" has ".h264".
bool HasExtension(std::string_view path, std::initializer_list<std::string_view> extensions);

// The target of the symbolic link at path, whatever its length. The error
// names readlink and the path.
Result<std::string> ReadLink(const std::string& path);

// The path of the folder open as dirFd as it is named now: it may have been
// renamed or moved since it was opened. Absolute; fails when the system
// cannot tell (no /proc) or the folder has been removed.
Result<std::string> OpenFolderPath(int dirFd);

// The process's working directory, whatever its length. The error names
// getcwd.
Result<std::string> WorkingDir();

}  // namespace base
