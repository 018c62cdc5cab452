// The toolkit's diagnostic switch, read from the environment variable
// ORUDEBUG: a comma-separated list of subsystems to log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace toolkit::internal::debug {

// Reads ORUDEBUG once per process; later calls do nothing. "text" turns on the
// text shaper's log; "silent" suppresses the usage message that any other
// item (an empty one included) writes to standard error.
void Parse();

// Whether ORUDEBUG named "text". False until Parse ran.
bool Text();

// The outcome of one ORUDEBUG value, for Parse and its tests.
struct Settings {
  bool text = false;
  // The usage message to write to standard error; empty when none is due.
  std::string usage;
};

// Interprets a value of ORUDEBUG; nullopt stands for an unset variable.
Settings parseValue(std::optional<std::string_view> value);

}  // namespace toolkit::internal::debug
