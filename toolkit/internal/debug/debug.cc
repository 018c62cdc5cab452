/*
 * Turns the ORUDEBUG environment variable into debug switches. parseValue splits the value on
 * commas into a Settings. Parse, once per process, applies that result to an atomic flag that Text
 * reads, and prints any usage message.
 */
#include "toolkit/internal/debug/debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace toolkit::internal::debug {

namespace {

constexpr std::string_view kVariable = "ORUDEBUG";
constexpr std::string_view kText = "text";
constexpr std::string_view kSilent = "silent";

// Only ever set and never cleared. It is atomic so Text can read it from any thread.
std::atomic<bool> textDebug{false};
std::once_flag parseOnce;

}  // namespace

Settings parseValue(std::optional<std::string_view> value) {
  Settings s;
  if (!value) return s;
  bool invalid = false, silent = false;
  std::string_view rest = *value;
  // Each pass takes the text before the next comma. On the last item find gives npos and substr
  // keeps the whole rest, so "text," yields "text" and then an empty, invalid item.
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item == kText) {
      s.text = true;
    } else if (item == kSilent) {
      silent = true;
    } else {
      invalid = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // silent wins wherever it appears, so "bogus,silent" prints nothing.
  if (invalid && !silent) {
    s.usage = "Usage of " + std::string(kVariable) +
              ":\n\tA comma-delimited list of debug subsystems to enable. Currently recognized "
              "systems:\n\n\t- " +
              std::string(kText) + ": text debug info including system font resolution\n\t- " +
              std::string(kSilent) +
              ": silence this usage message even if ORUDEBUG contains invalid content\n";
  }
  return s;
}

void Parse() {
  std::call_once(parseOnce, [] {
    const char* v = std::getenv(std::string(kVariable).c_str());
    Settings s = parseValue(v ? std::optional<std::string_view>(v) : std::nullopt);
    if (s.text) textDebug.store(true);
    if (!s.usage.empty()) std::fputs(s.usage.c_str(), stderr);
  });
}

bool Text() { return textDebug.load(); }

}  // namespace toolkit::internal::debug
