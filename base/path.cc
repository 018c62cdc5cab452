/*
 * CleanPath does the lexical work in one pass, and DirName cleans what comes before the last
 * slash; the other helpers slice the path as spelt or ask the system, doubling a buffer until
 * readlink or getcwd fits.
 */
#include "base/path.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // out[0:dotdot] cannot be shortened by a "..": the root, or leading "..".
  size_t dotdot = 0;
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  // Each step takes one slash, a "." element, a ".." element or a whole name. For "../a/../../b":
  // ".." gives ".." (dotdot 2), "a" gives "../a", ".." cuts back to "..", ".." gives "../.."
  // (dotdot 5), and "b" gives "../../b".
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // No slash goes after the root itself or before the first element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" clean to "/"; with no slash at all, the empty string cleans to
  // ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string_view DirNameAsSpelt(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') end--;
  return end == 0 ? std::string_view("/") : path.substr(0, end);
}

std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool HasExtension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  std::string_view ext = Extension(path);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view want : extensions) {
    if (want.size() == ext.size() && std::equal(ext.begin(), ext.end(), want.begin(),
                                                [&](char a, char b) { return lower(a) == b; })) {
      return true;
    }
  }
  return false;
}

Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return OsError("readlink", path, errno);
    // A result that fills the buffer may have been cut: try a larger one.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> OpenFolderPath(int dirFd) {
  const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
  auto path = ReadLink(link);
  if (!path.ok()) return path;
  // The system names a removed folder "PATH (deleted)", and what is no
  // folder in the tree (another mount namespace's) otherwise than by "/".
  if (path->empty() || (*path)[0] != '/' || path->ends_with(" (deleted)")) {
    return OsError("readlink", link, ENOENT);
  }
  return path;
}

Result<std::string> WorkingDir() {
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Wrap("getcwd", OsError(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace base
