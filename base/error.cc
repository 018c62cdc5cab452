#include "base/error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "base/strings.h"

namespace base {
namespace {

// The longest message Fatalf prints, with its NUL.
constexpr size_t kMaxFatalMessage = 1024;

}  // namespace

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  return Error(std::move(text));
}

Error EndOfFileError() { return Error(ErrorKind::EndOfFile, kEndOfFileText); }

Error UnexpectedEndOfFileError() {
  return Error(ErrorKind::UnexpectedEndOfFile, kUnexpectedEndOfFileText);
}

Error CancelledError() { return Error(ErrorKind::Cancelled, kCancelledText); }

Error OutOfMemoryError() { return Error(ErrorKind::OutOfMemory, kOutOfMemoryText); }

Error Wrap(std::string_view step, const Error& err) {
  if (err.ok()) return Error();
  std::string text(step);
  text += ": ";
  text += err.Message();
  return Error(err.Kind(), std::move(text), err.Errno());
}

Error OsError(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(ErrorKind::System, text, errnum);
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += OsError(errnum).Message();
  return Error(ErrorKind::System, std::move(text), errnum);
}

void Fatal(std::string_view message) {
  // Nothing is allocated on the way out: memory may be what ran out. One
  // system call, so that the line is not interleaved with other output.
  char newline[] = "\n";
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {newline, 1}};
  ssize_t ignored = ::writev(STDERR_FILENO, parts, 2);
  (void)ignored;
  std::_Exit(2);
}

void Fatalf(const char* format, ...) {
  // A fixed buffer, as in Fatal; a longer message is cut short.
  char text[kMaxFatalMessage];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Fatal(std::string_view(text, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1)));
}

}  // namespace base
