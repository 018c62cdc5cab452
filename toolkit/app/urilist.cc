/*
 * Turns a text/uri-list payload into local paths. parseURIList walks the payload line by line and
 * keeps file URIs naming this host as well as bare absolute paths. Each kept line goes through
 * unescapeURI before the absolute-path and NUL checks. localHostName supplies the name that hosts
 * are compared against.
 */
#include "toolkit/app/urilist.h"

#include <unistd.h>

#include "base/strings.h"

namespace toolkit::app::internal {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII case-insensitive equality, as host names compare.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string unescapeURI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Needs two characters after the '%'; with fewer, or with a non-hex digit, the '%' is copied
    // and scanning resumes at the next character, so "%%41" gives "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string localHostName() {
  char name[256] = "";
  // Passing one byte less than the buffer leaves its last byte zero, so name stays terminated even
  // when the host name fills the rest.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<std::string> parseURIList(std::string_view text, std::string_view hostName) {
  constexpr std::string_view kFileScheme = "file://";
  std::vector<std::string> paths;
  for (;;) {
    size_t nl = text.find('\n');
    // Lines end in CR LF (RFC 2483); the CR goes with the other white space.
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      std::string path;
      bool isPath = false;
      if (line.starts_with(kFileScheme)) {
        std::string_view rest = line.substr(kFileScheme.size());
        // file://host/path: the path starts at the first slash; an empty
        // host leaves the slash at the front.
        size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (slash != std::string_view::npos && (host.empty() || equalFold(host, "localhost") ||
                                                (!hostName.empty() && equalFold(host, hostName)))) {
          path = unescapeURI(rest.substr(slash));
          isPath = true;
        }
      } else if (line.front() == '/') {
        path = unescapeURI(line);
        isPath = true;
      }
      // Checked after unescaping, since a NUL can come from "%00"; a file URI's path keeps its
      // leading slash through unescapeURI.
      if (isPath && !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos) {
        paths.push_back(std::move(path));
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return paths;
}

}  // namespace toolkit::app::internal
