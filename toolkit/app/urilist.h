// The "text/uri-list" payload of a file drop (RFC 2483), turned into local
// paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toolkit::app::internal {

// The local paths named by a URI list, in the order of its lines. Lines are
// split at "\n" and trimmed (trailing carriage returns, then white space);
// empty lines and comments ("#") are skipped. A "file://" URI gives the path
// after its host when the host is this machine: empty, "localhost" or
// hostName (compared without regard to case); a file on another host is no
// local path (RFC 8089). A line that is an absolute path stands for itself.
// Both are unescaped. A line of another scheme or host, or whose unescaped
// path is not absolute or holds a NUL byte (which would cut the path short
// at every system call), is skipped.
std::vector<std::string> parseURIList(std::string_view text, std::string_view hostName);

// This machine's host name (gethostname), empty when it cannot be had.
std::string localHostName();

// Replaces each "%" followed by two hexadecimal digits with the byte of that
// value; every other character, "+" and a stray "%" included, is copied.
std::string unescapeURI(std::string_view text);

}  // namespace toolkit::app::internal
