/*
 * Builds each log entry into one string and writes it to standard error in a single write call,
 * ignoring the result.
 */
#include "base/log.h"

#include <cstdarg>
#include <ctime>
#include <unistd.h>

#include "base/strings.h"

namespace base {

std::string LogStamp() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message, std::string_view prefix) {
  std::string line(prefix);
  line += LogStamp();
  line += message;
  // A newline is added only when the line lacks one, so a message that already ends in a newline
  // gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  LogLine(text);
}

}  // namespace base
