/*
 * Formats printf-style text into a string of exactly the right size, and trims ASCII white space
 * from a view without copying.
 */
#include "base/strings.h"

#include <cstdio>

namespace base {

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // Measuring with vsnprintf uses up a va_list, so it reads a copy and args stays unread for the
  // real write.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One more byte for the terminator that vsnprintf writes; resize then drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return text;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
