/*
 * Turns modifier sets and key states into text for display and messages; neither function keeps
 * any state.
 */
#include "toolkit/io/key/key.h"

#include "base/error.h"

namespace toolkit::io::key {

std::string String(Modifiers m) {
  static constexpr const char* kNames[] = {"Ctrl", "⌘", "Shift", "Alt", "Super"};
  std::string s;
  // Only the five low bits have names and higher bits are skipped, so Modifiers(5) (bits 0 and 2)
  // gives "Ctrl-Shift".
  for (int i = 0; i < 5; i++) {
    if ((uint32_t(m) & (1u << i)) == 0) continue;
    if (!s.empty()) s += "-";
    s += kNames[i];
  }
  return s;
}

std::string String(State s) {
  if (s == Press) return "Press";
  if (s == Release) return "Release";
  base::Fatal("invalid State");
}

}  // namespace toolkit::io::key
