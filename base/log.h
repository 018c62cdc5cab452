// Diagnostics on standard error: one line an entry, each beginning with the
// local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes prefix, the local date and time, then message and a newline, in one
// write. prefix is usually empty.
void LogLine(std::string_view message, std::string_view prefix = {});

// printf-style LogLine without a prefix.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The "2006/01/02 15:04:05 " stamp for the current local time.
std::string LogStamp();

}  // namespace base
