#include "base/error.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/strings.h"

namespace base {

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return Error(std::move(text));
}

Error Wrap(std::string_view step, const Error& err) {
  if (err.ok()) return Error();
  std::string text(step);
  text += ": ";
  text += err.Message();
  return Error(std::move(text));
}

Error OsError(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(text);
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += OsError(errnum).Message();
  return Error(std::move(text));
}

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, so that the line is not interleaved with other output.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(2);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  Fatal(text);
}

}  // namespace base
