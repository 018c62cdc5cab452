// Small text helpers shared by every package: printf-style formatting into a
// string and the trimming of ASCII white space.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace base {

// The printf-style text of format and its arguments. A format that fails to
// expand (an encoding error) gives the empty text.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// True for the ASCII white space of the C locale: space, \t, \n, \v, \f, \r.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without ASCII white space at either end; a view into s. Other bytes,
// including those of non-ASCII white space such as U+00A0, are kept.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
